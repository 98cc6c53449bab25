#pragma once
// Included by the platform layer only in test builds of the programs. Two
// environment variables steer it:
//   ROTATION_TEST_TICKS=t1,t2,...   the clock's readings in turn, the last
//                                   one repeating for ever
//   ROTATION_TEST_FAULT=call:k:errno the k-th call of that kind (open, read,
//                                   write, close) fails with that errno
// The shipped programs are built without this file and read neither.

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace testhooks {

inline int injectedError(const char* call)
{
    static const char* const kinds[] = {"open", "read", "write", "close"};
    static long counts[4] = {};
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
        ++counts[kind];
        const std::size_t length = static_cast<std::size_t>(colon - fault);
        if (std::strlen(call) != length || std::strncmp(fault, call, length) != 0) {
            return 0;
        }
        char* rest = nullptr;
        const long wanted = std::strtol(colon + 1, &rest, 10);
        if (rest == nullptr || *rest != ':' || counts[kind] != wanted) {
            return 0;
        }
        return static_cast<int>(std::strtol(rest + 1, nullptr, 10));
    }
    return 0;
}

inline bool frozenTicks(std::uint32_t& ticks)
{
    static long reading = 0;
    const char* list = std::getenv("ROTATION_TEST_TICKS");
    if (list == nullptr || *list == '\0') {
        return false;
    }
    long index = 0;
    const char* at = list;
    for (;;) {
        char* end = nullptr;
        ticks = static_cast<std::uint32_t>(std::strtoul(at, &end, 10));
        if (index == reading || end == nullptr || *end != ',') {
            break;
        }
        at = end + 1;
        ++index;
    }
    ++reading;
    return true;
}

}  // namespace testhooks
