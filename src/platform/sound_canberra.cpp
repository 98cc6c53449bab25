// Playing through libcanberra, the library that plays the desktop's own
// event sounds, the login sound among them: what it plays here, it plays
// at login.

#include "platform/sound.h"

#include <canberra.h>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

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

// At login the sound server may come up after the program that plays: the
// connection is tried again for a while before no server counts as none.
constexpr int serverWaitMilliseconds = 10000;
constexpr int serverRetryMilliseconds = 250;

// Opens a context on the sound server's own driver, waiting a bounded time
// for a server that is not there yet. Returns the last error otherwise.
long long nowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int openContext(ca_context*& context)
{
    const timespec pause{0, serverRetryMilliseconds * 1000000L};
    const long long deadline = nowMilliseconds() + serverWaitMilliseconds;
    for (;;) {
        if (const int error = ca_context_create(&context); error != CA_SUCCESS) {
            return error;
        }
        // The sound server's own driver: an event sound that no server takes
        // is never heard, however the call ends.
        ca_context_set_driver(context, "pulse");
        const int error = ca_context_open(context);
        if (error == CA_SUCCESS) {
            return error;
        }
        ca_context_destroy(context);
        context = nullptr;
        // Only a server that is not (yet) there is worth waiting for.
        if (error != CA_ERROR_NOTAVAILABLE || nowMilliseconds() >= deadline) {
            return error;
        }
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

bool play(std::string_view name, std::string& why)
{
    ca_context* context = nullptr;
    if (const int error = openContext(context); error != CA_SUCCESS) {
        why = std::string{ca_strerror(error)};
        if (error != CA_ERROR_OOM) {
            why += ": no sound server takes event sounds here";
        }
        if (error == CA_ERROR_NOTAVAILABLE) {
            why += " (none came within " + std::to_string(serverWaitMilliseconds / 1000) +
                   " seconds)";
        }
        return false;
    }
    ca_proplist* properties = nullptr;
    ca_proplist_create(&properties);
    ca_proplist_sets(properties, CA_PROP_MEDIA_FILENAME, absolute(name).c_str());
    ca_proplist_sets(properties, CA_PROP_MEDIA_ROLE, "event");
    ca_proplist_sets(properties, CA_PROP_CANBERRA_CACHE_CONTROL, "never");
    constexpr std::uint32_t id = 1;
    const int error = ca_context_play_full(context, id, properties, nullptr, nullptr);
    ca_proplist_destroy(properties);
    if (error != CA_SUCCESS) {
        why = ca_strerror(error);
        ca_context_destroy(context);
        return false;
    }
    // Waited for by asking: a sound plays for seconds, not for ever.
    const timespec pause{0, 20000000};
    for (int waited = 0; waited < 60 * 50; ++waited) {
        int playing = 0;
        if (ca_context_playing(context, id, &playing) != CA_SUCCESS || playing == 0) {
            break;
        }
        nanosleep(&pause, nullptr);
    }
    ca_context_destroy(context);
    return true;
}

}  // namespace sound
