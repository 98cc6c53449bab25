/*
 * Turns what is heard into steps from three flags and the time of the last return: heard() and
 * lockState() keep the lock, and back() alone decides whether a return rotates.
 */
#include "companions/wake_rules.h"

namespace wake {

Step Rules::heard(Heard heard, Clock::time_point now)
{
    switch (heard) {
    case Heard::sleep: return Step::nothing;
    case Heard::lock: locked_ = true; return Step::nothing;
    case Heard::wake:
        if (locked_) {
            waking_ = true;
            return Step::waits;
        }
        break;
    case Heard::unlock: locked_ = false; break;
    }
    return back(now);
}

Step Rules::lockState(bool locked, Clock::time_point now)
{
    const bool was = locked_;
    locked_ = locked;
    return was && !locked && waking_ ? back(now) : Step::nothing;
}

Step Rules::back(Clock::time_point now)
{
    const bool close = last_ && now - *last_ < sameReturn;
    // Moved by each return, even one that plays nothing: returns at 0, 4 and 8 s give one
    // rotation.
    last_ = now;
    const bool waited = waking_;
    waking_ = false;
    if (underWay_) {
        return Step::underWay;
    }
    // The wake that waited is played at its unlock, however soon.
    if (close && !waited) {
        return Step::sameReturn;
    }
    underWay_ = true;
    return Step::rotates;
}

}  // namespace wake
