// Preloaded into a program by a test: the poll calls that a sound client's
// main loop makes fail, as it meets a failing poll. The loop polls in a
// thread of its own, so ROTATION_TEST_POLL_FAULT="N:CODE" makes the Nth
// poll (or ppoll) of the threads other than a process's first fail with the
// error CODE, counted afresh in each forked process; what the program's
// first thread waits on is left alone.

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<long> calls{0};

void countFromNow()
{
    calls = 0;
}

[[gnu::constructor]] void install()
{
    pthread_atfork(nullptr, nullptr, countFromNow);
}

// True, with errno set, when this call is the one to fail.
bool failsNow()
{
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) {
        return false;
    }
    const char* fault = std::getenv("ROTATION_TEST_POLL_FAULT");
    if (fault == nullptr || *fault == '\0') {
        return false;
    }
    char* rest = nullptr;
    const long wanted = std::strtol(fault, &rest, 10);
    if (rest == nullptr || *rest != ':' || ++calls != wanted) {
        return false;
    }
    errno = static_cast<int>(std::strtol(rest + 1, nullptr, 10));
    return true;
}

template <typename Function>
Function* next(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Named as the C library's own declarations cannot be: theirs are reserved.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    static auto* const real = next<int(struct pollfd*, nfds_t, int)>("poll");
    return failsNow() ? -1 : real(fds, count, timeout);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
                     const sigset_t* mask)
{
    static auto* const real =
        next<int(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*)>("ppoll");
    return failsNow() ? -1 : real(fds, count, timeout, mask);
}
