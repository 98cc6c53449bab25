// Playing through libcanberra, the library that plays the desktop's own
// event sounds, the login sound among them: what it plays here, it plays
// at login. It says when a sound has ended through a callback, called once
// with the outcome from its own thread; that word, not a guess, decides.
//
// libcanberra is handed a file name, which it opens as any open does,
// following links and waiting on a pipe. So it is given a name that leads
// to nothing but the bytes it is to play: a memory file of the play's own
// process, named through /proc/self/fd. And the play runs in a process of
// its own, which is ended at the play's bound: the library's calls may wait
// for ever (an open of a stream whose main loop has stopped), and only a
// process can be stopped wherever it waits.

#include "sound/player.h"

#include <canberra.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/companion_platform.h"

namespace sound {

bool canPlay()
{
    return true;
}

namespace {

std::string failed(std::string_view what, int code)
{
    return std::string{what} + ": " + std::strerror(code);
}

// Writes every byte; false with errno set when it cannot.
bool writeWhole(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// A context that is destroyed with its owner; destroying it ends what it
// still plays, and its callback is called before it is gone.
class Context {
public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { reset(); }
    void reset()
    {
        if (context_ != nullptr) {
            ca_context_destroy(context_);
            context_ = nullptr;
        }
    }
    ca_context** place() { return &context_; }
    [[nodiscard]] ca_context* get() const { return context_; }

private:
    ca_context* context_ = nullptr;
};

// At login the sound server may come up after the program that plays: the
// connection is tried again for a while before no server counts as none.
// The wait is the platform layer's, whose test build counts it rather
// than sleeps it.
constexpr std::int64_t serverWaitMilliseconds = std::int64_t{serverWaitSeconds} * 1000;
constexpr std::int64_t serverRetryMilliseconds = 250;

// Makes a context bound to the sound server's own driver: an event sound
// that no server takes is never heard, however the call ends. Empty when
// it could, else libcanberra's words for what it could not.
std::string createContext(Context& context)
{
    context.reset();
    if (const int error = ca_context_create(context.place()); error != CA_SUCCESS) {
        return ca_strerror(error);
    }
    if (const int error = ca_context_set_driver(context.get(), "pulse"); error != CA_SUCCESS) {
        return std::string{"libcanberra does not take its pulse driver: "} + ca_strerror(error);
    }
    return {};
}

std::string noServer(int error);

// Opens a context on the sound server's own driver. This is the one
// place a connection is made; a server that is not there yet is waited for
// a bounded time.
Problem openContext(Context& context)
{
    const std::int64_t since = platform::steadyMilliseconds();
    for (;;) {
        if (std::string why = createContext(context); !why.empty()) {
            return reason(std::move(why));
        }
        const int error = ca_context_open(context.get());
        if (error == CA_SUCCESS) {
            return {};
        }
        // Only a server that is not (yet) there is worth waiting for.
        if (error != CA_ERROR_NOTAVAILABLE ||
            platform::steadyMilliseconds() - since >= serverWaitMilliseconds) {
            return reason(noServer(error));
        }
        platform::pauseFor(serverRetryMilliseconds);
    }
}

// Why no context opened, in libcanberra's words and ours.
std::string noServer(int error)
{
    std::string why = ca_strerror(error);
    if (error != CA_ERROR_OOM) {
        why += ": no sound server takes event sounds here";
    }
    if (error == CA_ERROR_NOTAVAILABLE) {
        why += " (none came within " +
               std::to_string(serverWaitMilliseconds / 1000) + " seconds)";
    }
    return why;
}

// The player's word that the sound has ended, from its thread to ours.
struct Ending {
    std::mutex lock;
    std::condition_variable told;
    bool ended = false;
    int error = CA_SUCCESS;
};

void soundEnded(ca_context* /*context*/, std::uint32_t /*id*/, int error, void* user)
{
    Ending& ending = *static_cast<Ending*>(user);
    {
        const std::lock_guard<std::mutex> hold{ending.lock};
        ending.ended = true;
        ending.error = error;
    }
    ending.told.notify_all();
}

// Plays `sound` in this process: the play's own.
Problem playHere(std::string_view sound, std::optional<double> seconds)
{
    // Declared before the context, so that it outlives a callback that the
    // context's end calls.
    Ending ending;
    Context context;
    if (Problem opened = openContext(context); opened.failed()) {
        return opened;
    }
    // No folder holds it, so nobody can put a link or a pipe in its place,
    // and it goes with the process however that ends.
    const int copy = ::memfd_create("toncopy-play", MFD_CLOEXEC);
    if (copy < 0) {
        return reason(failed("cannot hold a private copy to play", errno));
    }
    if (!writeWhole(copy, sound)) {
        return reason(failed("cannot hold a private copy to play", errno));
    }
    const std::string name = "/proc/self/fd/" + std::to_string(copy);
    ca_proplist* properties = nullptr;
    if (const int error = ca_proplist_create(&properties); error != CA_SUCCESS) {
        return reason(ca_strerror(error));
    }
    const std::pair<const char*, const char*> told[] = {
        {CA_PROP_MEDIA_FILENAME, name.c_str()},
        {CA_PROP_MEDIA_ROLE, "event"},
        {CA_PROP_CANBERRA_CACHE_CONTROL, "never"},
    };
    for (const auto& [key, value] : told) {
        if (const int error = ca_proplist_sets(properties, key, value); error != CA_SUCCESS) {
            ca_proplist_destroy(properties);
            return reason(std::string{"libcanberra does not take the sound's "} + key + ": " +
                          ca_strerror(error));
        }
    }
    constexpr std::uint32_t id = 1;
    const int error = ca_context_play_full(context.get(), id, properties, soundEnded, &ending);
    ca_proplist_destroy(properties);
    if (error != CA_SUCCESS) {
        return reason(ca_strerror(error));
    }
    const double bound = playingBound(seconds);
    std::unique_lock<std::mutex> hold{ending.lock};
    if (!ending.told.wait_for(hold, std::chrono::duration<double>(bound), [&] { return ending.ended; })) {
        return reason("the sound server gave no word that the sound ended within " +
                       std::to_string(static_cast<long>(bound)) + " s");
    }
    if (ending.error != CA_SUCCESS) {
        return reason(std::string{"the player reports: "} + ca_strerror(ending.error));
    }
    return {};
}

// The play's process: plays, tells the outcome through `told` (nothing
// said: it played) and ends, never returning into the caller's code.
[[noreturn]] void playInChild(std::string_view sound, std::optional<double> seconds, int told,
                              pid_t parent)
{
    // Ended with the program, however that ends, never left playing alone.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(1);
    }
    // What the sound client prints of its own ("poll(): Input/output
    // error") is no part of the program's report, which tells the outcome.
    if (const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC); quiet >= 0) {
        ::dup2(quiet, STDERR_FILENO);
        ::close(quiet);
    }
    const Problem problem = playHere(sound, seconds);
    ::_exit(writeWhole(told, problem.why) ? 0 : 1);
}

// Reads what the play's process tells until it closes its end, or until
// `deadline`: false when the deadline came first, or the wait failed
// (`waitFailure` then says why).
bool readOutcome(int fd, std::chrono::steady_clock::time_point deadline, std::string& said,
                 std::string& waitFailure)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd outcome{fd, POLLIN, 0};
        const int polled = ::poll(&outcome, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled < 0) {
            waitFailure = failed("cannot wait for the player", errno);
            return false;
        }
        if (polled == 0) {
            continue;
        }
        char bytes[512];
        const ssize_t got = ::read(fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            waitFailure = failed("cannot hear from the player", errno);
            return false;
        }
        if (got == 0) {
            return true;
        }
        said.append(bytes, static_cast<std::size_t>(got));
    }
}

}  // namespace

Problem ready()
{
    Context context;
    if (std::string why = createContext(context); !why.empty()) {
        return reason(std::move(why));
    }
    if (const int error = ca_context_open(context.get()); error != CA_SUCCESS) {
        std::string why = ca_strerror(error);
        if (error == CA_ERROR_NODRIVER) {
            why += ": libcanberra has no driver for the sound server (Debian: libcanberra-pulse)";
        } else if (error != CA_ERROR_OOM) {
            why += ": no sound server takes event sounds here now";
        }
        return reason(why);
    }
    return {};
}

Problem play(std::string_view sound, std::optional<double> seconds)
{
    const double bound = wholePlayBound(seconds);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(bound));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return reason(failed("cannot start the player", errno));
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        const int code = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return reason(failed("cannot start the player", code));
    }
    if (child == 0) {
        ::close(ends[0]);
        playInChild(sound, seconds, ends[1], parent);
    }
    ::close(ends[1]);
    std::string said;
    std::string waitFailure;
    const bool ended = readOutcome(ends[0], deadline, said, waitFailure);
    ::close(ends[0]);
    if (!ended) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!waitFailure.empty()) {
        return reason(waitFailure + "; it was stopped");
    }
    if (!ended) {
        return reason("the player did not end within " + std::to_string(static_cast<long>(bound)) +
                      " s, and was stopped");
    }
    if (WIFSIGNALED(status)) {
        return reason("the player ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                      strsignal(WTERMSIG(status)) + ")");
    }
    if (!said.empty()) {
        return reason(said);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return reason("the player ended without a word of what it met");
    }
    return {};
}

}  // namespace sound
