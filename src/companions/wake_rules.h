#pragma once
// The companions' own: nothing below them uses it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "only the companions use the companions' code"
#endif
// When tonwake plays: what each thing heard on the buses does, given what
// came before it and when. No system call: the time is given.

#include <chrono>
#include <optional>

namespace wake {

using Clock = std::chrono::steady_clock;

/// What the user's machine said.
enum class Heard {
    sleep,   // going to sleep
    wake,    // back from sleep
    lock,    // the session or a screen saver locked
    unlock,  // the session or a screen saver unlocked
};

/// What a thing heard comes to.
enum class Step {
    nothing,    // going to sleep, a lock, a lock state that changes nothing
    waits,      // a wake while locked: the sound waits for the unlock
    rotates,    // a return to the machine: rotate and play
    sameReturn, // within `sameReturn` of the last: the rotation it gave is this one's
    underWay,   // a sound is under way: it is this one's
};

/// Events this close to the one before are one return to the machine: an
/// unlock says so through logind and through the screen saver at once,
/// and a wake is often followed by one.
inline constexpr auto sameReturn = std::chrono::seconds(5);

class Rules {
public:
    /// What `heard`, at `now`, does. A step that rotates counts the
    /// rotation under way until rotationEnded().
    Step heard(Heard heard, Clock::time_point now);

    /// The session's lock as logind has it when it is looked up (at the
    /// start, and when the system bus comes back): an unlock missed
    /// meanwhile plays the wake that waits for it.
    Step lockState(bool locked, Clock::time_point now);

    /// The rotation and its play have ended, or could not start.
    void rotationEnded() { underWay_ = false; }

    [[nodiscard]] bool locked() const { return locked_; }

private:
    Step back(Clock::time_point now);

    bool locked_ = false;
    bool waking_ = false;  // a wake heard while locked waits for the unlock
    bool underWay_ = false;
    std::optional<Clock::time_point> last_;
};

}  // namespace wake
