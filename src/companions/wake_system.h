#pragma once
// The companions' own: nothing below them uses it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "only the companions use the companions' code"
#endif
// What tonwake needs of the system, in one place: the two message buses
// (through sd-bus) with what is heard on them, the signals that end it,
// and the child processes that rotate and play. Everything arrives through
// one wait, so that tonwake's own logic stays a plain loop.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "variants/variant_profile.h"
#include "companions/wake_rules.h"

namespace wake {

/// One thing that happened while tonwake waited.
struct Happening {
    enum class Kind {
        heard,      // `heard`, told by `from`
        notice,     // `text`: a bus came, went or is waited for (a `problem`)
        ended,      // a signal to end, named in `text`
        lockState,  // the session's lock as logind has it (`locked`), told by `from`
        childDone,  // the child `child` ended with `status` (as waitpid gives it)
        timeout,
    };
    Kind kind = Kind::timeout;
    Heard heard = Heard::wake;
    std::string from;  // "logind's PrepareForSleep(false)"
    std::string text;
    int child = 0;
    int status = 0;
    bool locked = false;
    bool problem = false;
};

/// The buses and signals, as one source of happenings.
class Listener {
public:
    /// Blocks the signals that end tonwake (they are read, not caught) and
    /// connects to both buses, or plans to try again.
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    /// Waits for what happens next, at most until `until`; queued
    /// happenings come first.
    Happening next(Clock::time_point until);

    /// Starts a child that runs the rotation of `profile` in the current
    /// folder, as the program of that profile would; returns its process
    /// id, or 0 with `why` told.
    int startRotation(const VariantProfile& profile, std::string& why);

    /// Starts `program` (a path) with `arguments`; returns its process id,
    /// or 0 with `why` told.
    int startProgram(const std::string& program, const std::vector<std::string>& arguments,
                     std::string& why);

    /// Asks the child to end (SIGTERM) and waits for it.
    static void endChild(int child);

    struct State;

private:
    std::unique_ptr<State> state_;
};

/// The folder this program lies in, with its separator, or empty.
std::string ownFolder();

/// What a child's status (as waitpid gives it) says, "ended with status 1",
/// "was ended by SIGKILL"; empty for status 0.
std::string childFailure(int status);

}  // namespace wake
