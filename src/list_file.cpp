#include "list_file.h"

#include <cstdint>

namespace {
constexpr std::string_view endMarker = "end";
}

bool isEndMarker(std::string_view field)
{
    return field == endMarker;
}

Failure readListHeader(const VariantProfile& profile, FieldReader& reader, ListHeader& header)
{
    header = ListHeader{};
    if (const Failure failure = reader.open(profile.listFileName, ErrorLocation::listOpen);
        failure.failed()) {
        return failure;
    }
    // Counting from -1 makes the end marker's own increment bring the count
    // to the number of entries before it. Past 2^24 the count stops growing,
    // which is harmless: every position drawn is still an entry.
    header.entryCount = -1.0F;
    Field field;
    do {
        if (const Failure failure = reader.readField(field, ErrorLocation::listReadEntries);
            failure.failed()) {
            return failure;
        }
        header.entryCount += 1.0F;
    } while (!isEndMarker(field.view()));
    if (const Failure failure = reader.readField(header.directoryLine, ErrorLocation::listReadDirectory);
        failure.failed()) {
        return failure;
    }
    return reader.readField(header.optionLine, ErrorLocation::listReadOption);
}

Failure readEntry(const VariantProfile& profile, float position, Field& entry)
{
    entry = Field{};
    FieldReader reader;
    if (const Failure failure = reader.open(profile.listFileName, ErrorLocation::pickOpen);
        failure.failed()) {
        return failure;
    }
    // An integer counter: a single-precision one would stop growing at 2^24
    // and never pass the bound.
    const auto last = static_cast<std::uint32_t>(position);
    for (std::uint32_t index = 1; index <= last; ++index) {
        if (const Failure failure = reader.readField(entry, ErrorLocation::pickRead);
            failure.failed()) {
            return failure;
        }
        if (isEndMarker(entry.view())) {
            // The list was cut short since the count pass: the end marker,
            // or what follows it, is no sound to copy.
            reader.abandon();
            entry = Field{};
            return failureAt(ErrorNumber::dataEnded, ErrorLocation::pickRead);
        }
    }
    return reader.close(ErrorLocation::pickClose);
}
