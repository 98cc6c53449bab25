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

bool isShortList(float entryCount)
{
    return 2.0F > entryCount;
}

Status EntryWalk::open(const VariantProfile& profile)
{
    return reader_.open(profile.listFileName);
}

Status EntryWalk::next(Field& entry, bool& atEnd)
{
    atEnd = false;
    if (const Status status = reader_.readField(entry); status.failed()) {
        return status;
    }
    atEnd = isEndMarker(entry.view());
    return {};
}

Status EntryWalk::nextEntry(Field& entry)
{
    bool atEnd = false;
    if (const Status status = next(entry, atEnd); status.failed()) {
        return status;
    }
    if (atEnd) {
        // The list was cut short since the count pass: the end marker, or
        // what follows it, is no sound to copy.
        reader_.abandon();
        entry = Field{};
        return failedWith(ErrorNumber::dataEnded);
    }
    return {};
}

StepResult readListHeader(const VariantProfile& profile, EntryWalk& walk, ListHeader& header)
{
    header = ListHeader{};
    if (const Status status = walk.open(profile); status.failed()) {
        return resultAt(ErrorLocation::listOpen, status);
    }
    // Counting from -1 makes the end marker's own increment bring the count
    // to the number of entries before it. Past 2^24 the count stops growing,
    // which is harmless: every position drawn is still an entry.
    header.entryCount = -1.0F;
    Field field;
    bool atEnd = false;
    do {
        if (const Status status = walk.next(field, atEnd); status.failed()) {
            return resultAt(ErrorLocation::listReadEntries, status);
        }
        header.entryCount += 1.0F;
    } while (!atEnd);
    FieldReader& reader = walk.reader();
    if (const Status status = reader.readField(header.directoryLine); status.failed()) {
        return resultAt(ErrorLocation::listReadDirectory, status);
    }
    return resultAt(ErrorLocation::listReadOption, reader.readField(header.optionLine));
}

StepResult readEntry(const VariantProfile& profile, float position, Field& entry)
{
    entry = Field{};
    EntryWalk walk;
    if (const Status status = walk.open(profile); status.failed()) {
        return resultAt(ErrorLocation::pickOpen, status);
    }
    // An integer counter: a single-precision one would stop growing at 2^24
    // and never pass the bound.
    const auto last = static_cast<std::uint32_t>(position);
    for (std::uint32_t index = 1; index <= last; ++index) {
        if (const Status status = walk.nextEntry(entry); status.failed()) {
            return resultAt(ErrorLocation::pickRead, status);
        }
    }
    return resultAt(ErrorLocation::pickClose, walk.close());
}
