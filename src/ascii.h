#pragma once
// Letters a-z without regard to case, the one fold the programs know: names
// are matched so, and nothing else of a byte string is ever converted.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace ascii {

/// `byte` with A-Z made a-z; every other byte as it stands.
constexpr char lower(char byte)
{
    return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
}

/// `text` with A-Z made a-z.
inline std::string lower(std::string_view text)
{
    std::string folded(text.size(), '\0');
    std::transform(text.begin(), text.end(), folded.begin(), [](char byte) { return lower(byte); });
    return folded;
}

/// True when both are the same but for the case of a-z.
constexpr bool equalIgnoringCase(std::string_view first, std::string_view second)
{
    if (first.size() != second.size()) {
        return false;
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (lower(first[i]) != lower(second[i])) {
            return false;
        }
    }
    return true;
}

/// `first` < `second` when a-z are compared without case, byte by byte
/// (unsigned), a shorter one first: the order of their lower() forms.
constexpr bool lessIgnoringCase(std::string_view first, std::string_view second)
{
    const std::size_t common = std::min(first.size(), second.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto a = static_cast<unsigned char>(lower(first[i]));
        const auto b = static_cast<unsigned char>(lower(second[i]));
        if (a != b) {
            return a < b;
        }
    }
    return first.size() < second.size();
}

}  // namespace ascii
