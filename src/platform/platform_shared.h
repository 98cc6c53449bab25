#pragma once
// What both platform sources share; included by them alone.

#include <cstdint>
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
}  // namespace testhooks
#endif

namespace platform {

// A name as the system wants it: NUL-terminated. One too long for a path,
// or that holds a NUL, cannot name a file anyway.
struct SystemName {
    char text[4096];
    bool fits;
};

inline SystemName systemName(std::string_view name)
{
    SystemName result{};
    result.fits = name.size() < sizeof result.text && name.find('\0') == std::string_view::npos;
    if (result.fits) {
        std::memcpy(result.text, name.data(), name.size());
        result.text[name.size()] = '\0';
    }
    return result;
}

}  // namespace platform
