/*
 * Expands a test's readable notation into raw bytes. bytesOf splits it at whitespace, peels off a
 * repeat count and has oneToken translate the rest. Nothing is put between tokens, so a blank in
 * the result has to be written SP.
 */
#include "byte_notation.h"

#include <cstdlib>
#include <sstream>

namespace {

std::string oneToken(const std::string& token)
{
    if (token == "SP") {
        return " ";
    }
    if (token == "TAB") {
        return "\t";
    }
    if (token == "CR") {
        return "\r";
    }
    if (token == "LF") {
        return "\n";
    }
    if (token == "QT") {
        return "\"";
    }
    if (token == "SUB") {
        return "\x1a";
    }
    // Built by length, since a plain "\0" literal would convert to an empty string.
    if (token == "NUL") {
        return std::string(1, '\0');
    }
    if (token.size() == 4 && token.rfind("0x", 0) == 0) {
        return std::string(1, static_cast<char>(std::strtoul(token.c_str() + 2, nullptr, 16)));
    }
    return token;
}

}  // namespace

std::string bytesOf(std::string_view notation)
{
    std::istringstream tokens{std::string(notation)};
    std::string token;
    std::string bytes;
    while (tokens >> token) {
        // Only digits before the first star make a count: 2*0x41 gives AA, while a*b stays
        // literal. Counts don't nest, so 2*3*A gives 3*A3*A.
        const auto star = token.find('*');
        if (star != std::string::npos && star > 0 &&
            token.find_first_not_of("0123456789") == star) {
            const auto count = std::stoul(token.substr(0, star));
            const std::string unit = oneToken(token.substr(star + 1));
            for (unsigned long i = 0; i < count; ++i) {
                bytes += unit;
            }
        } else {
            bytes += oneToken(token);
        }
    }
    return bytes;
}
