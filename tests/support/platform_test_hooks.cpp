#include "platform_test_hooks.h"

#include <cstdlib>
#include <cstring>

namespace testhooks {

namespace {
constexpr const char* kinds[] = {"open", "read", "write", "close"};
long callCounts[4] = {};
long ticksRead = 0;
}  // namespace

int injectedError(const char* call)
{
    const char* fault = std::getenv("ROTATION_TEST_FAULT");
    if (fault == nullptr) {
        return 0;
    }
    const char* colon = std::strchr(fault, ':');
    if (colon == nullptr) {
        return 0;
    }
    for (int kind = 0; kind < 4; ++kind) {
        if (std::strcmp(call, kinds[kind]) != 0) {
            continue;
        }
        ++callCounts[kind];
        const auto length = static_cast<std::size_t>(colon - fault);
        if (std::strlen(call) != length || std::strncmp(fault, call, length) != 0) {
            return 0;
        }
        char* rest = nullptr;
        const long wanted = std::strtol(colon + 1, &rest, 10);
        if (rest == nullptr || *rest != ':' || callCounts[kind] != wanted) {
            return 0;
        }
        return static_cast<int>(std::strtol(rest + 1, nullptr, 10));
    }
    return 0;
}

bool frozenTicks(std::uint32_t& ticks)
{
    const char* list = std::getenv("ROTATION_TEST_TICKS");
    if (list == nullptr || *list == '\0') {
        return false;
    }
    long index = 0;
    const char* at = list;
    for (;;) {
        char* end = nullptr;
        ticks = static_cast<std::uint32_t>(std::strtoul(at, &end, 10));
        if (index == ticksRead || end == nullptr || *end != ',') {
            break;
        }
        at = end + 1;
        ++index;
    }
    ++ticksRead;
    return true;
}

void resetTestHooks()
{
    for (long& count : callCounts) {
        count = 0;
    }
    ticksRead = 0;
}

}  // namespace testhooks
