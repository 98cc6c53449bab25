/*
 * Cuts the last written entry out of the command file's first field by position alone, for a
 * byte-for-byte comparison with a new choice.
 */
#include "previous_choice.h"

#include <cstddef>
#include <string_view>

#include "field_reader.h"

namespace {
constexpr std::size_t copyPrefixSize = 6;  // "@copy ", skipped unchecked
}

Field readPreviousChoice(const VariantProfile& profile)
{
    FieldReader reader;
    reader.open(profile.commandFileName, ErrorLocation::previousOpen);
    const Field line = reader.readField(ErrorLocation::previousRead);
    reader.close(ErrorLocation::previousClose);

    Field previous;
    const std::string_view text = line.view();
    // A field of six bytes or fewer leaves `previous` empty, which differs from every non-empty
    // choice.
    if (text.size() > copyPrefixSize) {
        const std::string_view rest = text.substr(copyPrefixSize);
        // For "@copy a.wav b.wav" the blank is at 5, giving "a.wav"; without one, npos keeps all
        // of `rest`.
        previous.append(rest.substr(0, rest.find(' ')));
    }
    return previous;
}

bool choiceStands(std::string_view chosen, std::string_view previous)
{
    return chosen != previous;
}
