#include "platform_test_hooks.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace testhooks {

namespace {

// Counted by every thread that makes calls: a companion's workers too.
std::atomic<long> matchingCalls{0};  // calls that the fault's `what` names, so far
std::atomic<long> allCalls{0};
std::atomic<long> ticksRead{0};
// Never set back: the steady clock never goes back. Shared with the
// processes this one forks (a play runs in a process of its own), so that
// what they pause counts here too.
std::atomic<std::int64_t>& pausedFor = *[] {
#ifndef _WIN32
    void* shared = mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) {
        return new (shared) std::atomic<std::int64_t>{0};
    }
#endif
    static std::atomic<std::int64_t> here{0};
    return &here;
}();

// The names handles were opened under: few are open at once, a few for
// each of a companion's workers.
struct OpenName {
    // An empty name marks a free slot; the handle's value says nothing about that.
    std::intptr_t handle;
    char name[4096];
};
OpenName openNames[256] = {};
std::mutex openNamesInUse;
// What nameOf hands out: the caller's own copy.
thread_local char nameFound[4096];

// The last part of a path, as a test names a file.
std::string_view lastPart(std::string_view path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A new file made to replace NAME is called .NAME.PID-N.new (~NAME... on
// Windows): NAME, or "" for any other file.
std::string_view replacedBy(std::string_view base)
{
    // .list.dat.812-3.new loses its first character and its tail, then everything from the last
    // dot on, which leaves list.dat.
    constexpr std::string_view tail = ".new";
    if (base.size() < 2 + tail.size() || (base.front() != '.' && base.front() != '~') ||
        base.substr(base.size() - tail.size()) != tail) {
        return {};
    }
    const std::string_view inner = base.substr(1, base.size() - 1 - tail.size());
    const std::size_t dot = inner.find_last_of('.');
    return dot == std::string_view::npos ? std::string_view{} : inner.substr(0, dot);
}

// Whether the file a call is made on is the one `wanted` names: "NAME",
// or "+NAME" for a new file made to replace it.
bool fileMatches(std::string_view wanted, const char* file)
{
    // A call made without a file never meets a fault that names one.
    if (file == nullptr) {
        return false;
    }
    const std::string_view base = lastPart(file);
    const std::string_view replaced = replacedBy(base);
    if (!wanted.empty() && wanted.front() == '+') {
        return !replaced.empty() && replaced == wanted.substr(1);
    }
    return replaced.empty() && base == wanted;
}

void trace(const char* call, const char* file)
{
    const char* path = std::getenv("ROTATION_TEST_CALLS");
    if (path == nullptr || *path == '\0') {
        return;
    }
    if (std::FILE* out = std::fopen(path, "a")) {
        if (file == nullptr) {
            static_cast<void>(std::fprintf(out, "%s\n", call));
        } else {
            const std::string_view base = lastPart(file);
            const std::string_view replaced = replacedBy(base);
            const std::string_view shown = replaced.empty() ? base : replaced;
            static_cast<void>(std::fprintf(out, "%s@%s%.*s\n", call, replaced.empty() ? "" : "+",
                                           static_cast<int>(shown.size()), shown.data()));
        }
        static_cast<void>(std::fclose(out));
    }
}

}  // namespace

int injectedError(const char* call, const char* file)
{
    trace(call, file);
    const long overall = ++allCalls;
    const char* fault = std::getenv("ROTATION_TEST_FAULT");
    if (fault == nullptr) {
        return 0;
    }
    const char* colon = std::strchr(fault, ':');
    if (colon == nullptr) {
        return 0;
    }
    const std::string_view what{fault, static_cast<std::size_t>(colon - fault)};
    const std::size_t at = what.find('@');
    const std::string_view kind = what.substr(0, at);
    const bool any = kind == "*";
    if (!any && kind != call) {
        return 0;
    }
    if (at != std::string_view::npos && !fileMatches(what.substr(at + 1), file)) {
        return 0;
    }
    const long calls = any && at == std::string_view::npos ? overall : ++matchingCalls;
    char* rest = nullptr;
    const long wanted = std::strtol(colon + 1, &rest, 10);
    if (rest == nullptr || *rest != ':' || calls != wanted) {
        return 0;
    }
    if (std::strcmp(rest + 1, "term") == 0) {
        static_cast<void>(std::raise(SIGTERM));
        return 0;
    }
    if (std::strncmp(rest + 1, "sig", 3) == 0) {
        static_cast<void>(std::raise(static_cast<int>(std::strtol(rest + 4, nullptr, 10))));
        return 0;
    }
    return static_cast<int>(std::strtol(rest + 1, nullptr, 10));
}

void noteOpened(std::intptr_t handle, const char* path)
{
    const std::lock_guard<std::mutex> hold{openNamesInUse};
    for (OpenName& open : openNames) {
        if (open.name[0] == '\0' || open.handle == handle) {
            open.handle = handle;
            static_cast<void>(std::snprintf(open.name, sizeof open.name, "%s", path));
            return;
        }
    }
}

void noteClosed(std::intptr_t handle)
{
    const std::lock_guard<std::mutex> hold{openNamesInUse};
    // Goes on after a match, so no slot keeps a name for the closed handle.
    for (OpenName& open : openNames) {
        if (open.name[0] != '\0' && open.handle == handle) {
            open.name[0] = '\0';
        }
    }
}

const char* nameOf(std::intptr_t handle)
{
    const std::lock_guard<std::mutex> hold{openNamesInUse};
    for (const OpenName& open : openNames) {
        if (open.name[0] != '\0' && open.handle == handle) {
            // Copied under the lock, so another thread reusing the slot cannot change the result.
            // The next successful nameOf on the same thread overwrites it.
            std::memcpy(nameFound, open.name, sizeof nameFound);
            return nameFound;
        }
    }
    return nullptr;
}

// Gives the readings listed in the variable one by one. When there is no list it returns false,
// leaving ticks and the count alone.
bool scriptedTicks(std::uint32_t& ticks)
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
        // Stopping where no comma follows makes the last value repeat: 10,20 gives 10, 20, 20 and
        // so on.
        if (index == ticksRead || end == nullptr || *end != ',') {
            break;
        }
        at = end + 1;
        ++index;
    }
    ++ticksRead;
    return true;
}

bool pauseCounted(std::int64_t milliseconds)
{
    const char* list = std::getenv("ROTATION_TEST_TICKS");
    const char* pauses = std::getenv("ROTATION_TEST_PAUSES");
    if (list == nullptr || *list == '\0' || (pauses != nullptr && std::strcmp(pauses, "slept") == 0)) {
        return false;
    }
    pausedFor += milliseconds;
    return true;
}

std::int64_t countedMilliseconds()
{
    return pausedFor;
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
    // Zeroed so that a fault's N and the scripted ticks start over for the next test.
    matchingCalls = 0;
    allCalls = 0;
    ticksRead = 0;
    const std::lock_guard<std::mutex> hold{openNamesInUse};
    for (OpenName& open : openNames) {
        open.name[0] = '\0';
    }
}

}  // namespace testhooks
