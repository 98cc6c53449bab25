#pragma once
// What both platform sources share; included by them alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#if defined(ROTATION_TEST_HOOKS)
#include "platform_test_hooks.h"
#else
// Test builds make chosen calls fail and stop the clock; in the shipped
// programs these are constants, so they read no environment variable.
namespace testhooks {
constexpr int injectedError(const char* /*call*/) { return 0; }
constexpr bool frozenTicks(std::uint32_t& /*ticks*/) { return false; }
constexpr int queryMilliseconds(int usual) { return usual; }
}  // namespace testhooks
#endif

namespace platform {

inline char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names as a run matches them: a-z without regard to case, every other
// byte as it stands.
inline bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// A name beside `target` that no other run uses: in the same directory, so
// that the rename cannot cross file systems, led by `mark` and ended by the
// process and the attempt. False when it would not fit.
inline bool temporaryNameBeside(const SystemName& target, std::string_view separators, char mark,
                                unsigned long process, unsigned attempt, SystemName& temporary)
{
    const std::string_view path = target.text;
    const std::size_t slash = path.find_last_of(separators);
    const std::string_view directory =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    const std::string_view base =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    char suffix[48];
    const int length = std::snprintf(suffix, sizeof suffix, ".%lu-%u.new", process, attempt);
    if (length <= 0 || directory.size() + 1 + base.size() + static_cast<std::size_t>(length) >=
                           sizeof temporary.text) {
        return false;
    }
    char* at = temporary.text;
    at = std::copy(directory.begin(), directory.end(), at);
    *at++ = mark;
    at = std::copy(base.begin(), base.end(), at);
    std::memcpy(at, suffix, static_cast<std::size_t>(length) + 1);
    temporary.fits = true;
    return true;
}

}  // namespace platform
