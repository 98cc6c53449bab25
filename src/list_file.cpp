#include "list_file.h"

#include <cstdint>

#include "previous_choice.h"

namespace {
constexpr std::string_view endMarker = "end";
}

ListHeader readListHeader(const VariantProfile& profile, FieldReader& reader)
{
    reader.open(profile.listFileName, ErrorLocation::listOpen);
    ListHeader header;
    // Counting from -1 makes the end marker's own increment bring the count
    // to the number of entries before it. Past 2^24 the count stops growing,
    // which is harmless: every position drawn is still an entry.
    header.entryCount = -1.0F;
    for (;;) {
        const Field field = reader.readField(ErrorLocation::listReadEntries);
        header.entryCount += 1.0F;
        if (field.view() == endMarker) {
            break;
        }
    }
    header.directoryLine = reader.readField(ErrorLocation::listReadDirectory);
    header.optionLine = reader.readField(ErrorLocation::listReadOption);
    return header;
}

Field readEntry(const VariantProfile& profile, float position)
{
    FieldReader reader;
    reader.open(profile.listFileName, ErrorLocation::pickOpen);
    // An integer counter: a single-precision one would stop growing at 2^24
    // and never pass the bound.
    const auto last = static_cast<std::uint32_t>(position);
    Field entry;
    for (std::uint32_t index = 1; index <= last; ++index) {
        entry = reader.readField(ErrorLocation::pickRead);
    }
    reader.close(ErrorLocation::pickClose);
    return entry;
}

bool listOffersOtherEntry(const VariantProfile& profile, float entryCount,
                          std::string_view previous)
{
    FieldReader reader;
    reader.open(profile.listFileName, ErrorLocation::checkOpen);
    const auto last = static_cast<std::uint32_t>(entryCount);
    bool found = false;
    for (std::uint32_t index = 1; index <= last && !found; ++index) {
        found = choiceStands(reader.readField(ErrorLocation::checkRead).view(), previous);
    }
    reader.close(ErrorLocation::checkClose);
    return found;
}
