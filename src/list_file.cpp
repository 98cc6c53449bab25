#include "list_file.h"

#include <cstdint>

bool isEndMarker(std::string_view field)
{
    return field == endMarker;
}

bool isQuiet(const VariantProfile& profile, std::string_view optionLine)
{
    return optionLine == profile.quietKeyword;
}

bool rotates(float entryCount)
{
    return !(2.0F > entryCount);
}

Failure EntryWalk::start(const VariantProfile& profile, ErrorLocation openLocation)
{
    return reader_.open(profile.listFileName, openLocation);
}

Failure EntryWalk::next(Field& entry, bool& atEnd, ErrorLocation readLocation)
{
    atEnd = false;
    if (const Failure failure = reader_.readField(entry, readLocation); failure.failed()) {
        return failure;
    }
    atEnd = isEndMarker(entry.view());
    return {};
}

Failure EntryWalk::nextEntry(Field& entry, ErrorLocation readLocation)
{
    bool atEnd = false;
    if (const Failure failure = next(entry, atEnd, readLocation); failure.failed()) {
        return failure;
    }
    if (atEnd) {
        // The list was cut short since the count pass: the end marker, or
        // what follows it, is no sound to copy.
        reader_.abandon();
        entry = Field{};
        return failureAt(ErrorNumber::dataEnded, readLocation);
    }
    return {};
}

Failure readListHeader(const VariantProfile& profile, EntryWalk& walk, ListHeader& header)
{
    header = ListHeader{};
    if (const Failure failure = walk.start(profile, ErrorLocation::listOpen); failure.failed()) {
        return failure;
    }
    // Counting from -1 makes the end marker's own increment bring the count
    // to the number of entries before it. Past 2^24 the count stops growing,
    // which is harmless: every position drawn is still an entry.
    header.entryCount = -1.0F;
    Field field;
    bool atEnd = false;
    do {
        if (const Failure failure = walk.next(field, atEnd, ErrorLocation::listReadEntries);
            failure.failed()) {
            return failure;
        }
        header.entryCount += 1.0F;
    } while (!atEnd);
    FieldReader& reader = walk.reader();
    if (const Failure failure = reader.readField(header.directoryLine, ErrorLocation::listReadDirectory);
        failure.failed()) {
        return failure;
    }
    return reader.readField(header.optionLine, ErrorLocation::listReadOption);
}

Failure readEntry(const VariantProfile& profile, float position, Field& entry)
{
    entry = Field{};
    EntryWalk walk;
    if (const Failure failure = walk.start(profile, ErrorLocation::pickOpen); failure.failed()) {
        return failure;
    }
    // An integer counter: a single-precision one would stop growing at 2^24
    // and never pass the bound.
    const auto last = static_cast<std::uint32_t>(position);
    for (std::uint32_t index = 1; index <= last; ++index) {
        if (const Failure failure = walk.nextEntry(entry, ErrorLocation::pickRead);
            failure.failed()) {
            return failure;
        }
    }
    return walk.finish(ErrorLocation::pickClose);
}
