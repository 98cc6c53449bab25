// Playing through libcanberra, the library that plays the desktop's own
// event sounds, the login sound among them: what it plays here, it plays
// at login. It says when a sound has ended through a callback, called once
// with the outcome from its own thread; that word, not a guess, decides.

#include "player.h"

#include <canberra.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace sound {

bool canPlay()
{
    return true;
}

namespace {

std::string absolute(std::string_view name)
{
    char resolved[PATH_MAX];
    const std::string path{name};
    return realpath(path.c_str(), resolved) != nullptr ? std::string{resolved} : path;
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
constexpr std::int64_t serverWaitMilliseconds = 10'000;
constexpr std::int64_t serverRetryMilliseconds = 250;

// Opens a context on the sound server's own driver: an event sound that no
// server takes is never heard, however the call ends. This is the one
// place a connection is made; a server that is not there yet is waited for
// a bounded time. Returns libcanberra's error code.
int openContext(Context& context)
{
    const std::int64_t since = platform::steadyMilliseconds();
    for (;;) {
        context.reset();
        if (const int error = ca_context_create(context.place()); error != CA_SUCCESS) {
            return error;
        }
        ca_context_set_driver(context.get(), "pulse");
        const int error = ca_context_open(context.get());
        // Only a server that is not (yet) there is worth waiting for.
        if (error != CA_ERROR_NOTAVAILABLE ||
            platform::steadyMilliseconds() - since >= serverWaitMilliseconds) {
            return error;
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

}  // namespace

Problem play(std::string_view name, std::optional<double> seconds)
{
    // Declared before the context, so that it outlives a callback that the
    // context's end calls.
    Ending ending;
    Context context;
    if (const int error = openContext(context); error != CA_SUCCESS) {
        return reason(noServer(error));
    }
    ca_proplist* properties = nullptr;
    if (const int error = ca_proplist_create(&properties); error != CA_SUCCESS) {
        return reason(ca_strerror(error));
    }
    ca_proplist_sets(properties, CA_PROP_MEDIA_FILENAME, absolute(name).c_str());
    ca_proplist_sets(properties, CA_PROP_MEDIA_ROLE, "event");
    ca_proplist_sets(properties, CA_PROP_CANBERRA_CACHE_CONTROL, "never");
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

}  // namespace sound
