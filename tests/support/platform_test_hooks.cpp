#include "platform_test_hooks.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testhooks {

namespace {

// The kinds seen so far and how often each was called.
struct Count {
    char kind[16];
    long calls;
};
Count counts[32] = {};
long allCalls = 0;
long ticksRead = 0;

long& countOf(const char* call)
{
    for (Count& count : counts) {
        if (count.kind[0] == '\0') {
            std::snprintf(count.kind, sizeof count.kind, "%s", call);
        }
        if (std::strcmp(count.kind, call) == 0) {
            return count.calls;
        }
    }
    static long overflow = 0;
    return overflow;
}

void trace(const char* call)
{
    const char* path = std::getenv("ROTATION_TEST_CALLS");
    if (path == nullptr || *path == '\0') {
        return;
    }
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", call);
        std::fclose(file);
    }
}

}  // namespace

int injectedError(const char* call)
{
    trace(call);
    const long calls = ++countOf(call);
    const long overall = ++allCalls;
    const char* fault = std::getenv("ROTATION_TEST_FAULT");
    if (fault == nullptr) {
        return 0;
    }
    const char* colon = std::strchr(fault, ':');
    if (colon == nullptr) {
        return 0;
    }
    const auto length = static_cast<std::size_t>(colon - fault);
    const bool any = length == 1 && fault[0] == '*';
    if (!any && (std::strlen(call) != length || std::strncmp(fault, call, length) != 0)) {
        return 0;
    }
    char* rest = nullptr;
    const long wanted = std::strtol(colon + 1, &rest, 10);
    if (rest == nullptr || *rest != ':' || (any ? overall : calls) != wanted) {
        return 0;
    }
    if (std::strcmp(rest + 1, "term") == 0) {
        std::raise(SIGTERM);
        return 0;
    }
    if (std::strncmp(rest + 1, "sig", 3) == 0) {
        std::raise(static_cast<int>(std::strtol(rest + 4, nullptr, 10)));
        return 0;
    }
    return static_cast<int>(std::strtol(rest + 1, nullptr, 10));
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

int queryMilliseconds(int usual)
{
    const char* wait = std::getenv("ROTATION_TEST_QUERY_MS");
    return wait != nullptr && *wait != '\0' ? static_cast<int>(std::strtol(wait, nullptr, 10))
                                             : usual;
}

long callsMade()
{
    return allCalls;
}

long clockReadings()
{
    return ticksRead;
}

void resetTestHooks()
{
    for (Count& count : counts) {
        count = Count{};
    }
    allCalls = 0;
    ticksRead = 0;
}

}  // namespace testhooks
