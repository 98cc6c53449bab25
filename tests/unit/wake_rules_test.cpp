/*
 * Plays short scripts of wakes, sleeps, locks, unlocks and finished rotations through
 * `wake::Rules` and checks the step each one comes to. The cases form a table; a single loop gives
 * each case its own rules object and feeds it the events in order, since an answer depends on what
 * came before. Time is passed in with the event, so gaps of many seconds are tested without
 * waiting.
 */
#include "companions/wake_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wake::Heard;
using wake::Step;
using namespace std::chrono_literals;

// One thing that happens to the rules: heard at `at` (from a start of the
// test's own, never the clock's), or the rotation under way ending.
struct Event {
    // Decides which other fields the loop reads: `heard` only for a heard event, `locked` only for
    // a lock state, and neither those nor `at` and `step` for an ended rotation.
    enum class Kind { heard, lockState, ended } kind = Kind::heard;
    Heard heard = Heard::wake;
    std::chrono::milliseconds at{};
    Step step = Step::nothing;  // what it must come to
    bool locked = false;        // for lockState
};

Event heard(Heard what, std::chrono::milliseconds at, Step step)
{
    // The values go in by position, so the order of the fields in `Event` matters here and in
    // `lockState`.
    return {Event::Kind::heard, what, at, step};
}
Event lockState(bool locked, std::chrono::milliseconds at, Step step)
{
    // `Heard::wake` only fills the place before `at`; the loop doesn't read it for this kind.
    return {Event::Kind::lockState, Heard::wake, at, step, locked};
}
const Event ended{Event::Kind::ended};

struct Case {
    std::string name;
    std::vector<Event> events;
};

// A wake under a lock comes to `waits`, and the unlock after it rotates even within five seconds
// of the last rotation: rotated at 0ms, waiting at 200ms, rotates again at 300ms.
TEST(WakeRules, EachReturnRotatesOnceAndNothingElseDoes)
{
    // Times count from the start of the case, not from the event before. With unlocks at 4000ms,
    // 8000ms and 13000ms, the gaps are 4000ms, still the same return, and then 5000ms, which is a
    // new one.
    const std::vector<Case> cases = {
        {"a wake", {heard(Heard::wake, 0ms, Step::rotates)}},
        {"an unlock without a lock heard before", {heard(Heard::unlock, 0ms, Step::rotates)}},
        {"going to sleep and locking",
         {heard(Heard::sleep, 0ms, Step::nothing), heard(Heard::lock, 10ms, Step::nothing)}},
        {"a wake and an unlock within a second, the sound still playing",
         {heard(Heard::wake, 0ms, Step::rotates), heard(Heard::unlock, 900ms, Step::underWay)}},
        {"an unlock told by logind and by the screen saver, the sound already played",
         {heard(Heard::unlock, 0ms, Step::rotates), ended,
          heard(Heard::unlock, 40ms, Step::sameReturn), heard(Heard::unlock, 4999ms, Step::sameReturn)}},
        {"five seconds after the last event is a return of its own",
         {heard(Heard::wake, 0ms, Step::rotates), ended, heard(Heard::unlock, 5000ms, Step::rotates)}},
        {"events four seconds apart are one return however long it goes on",
         {heard(Heard::unlock, 0ms, Step::rotates), ended, heard(Heard::unlock, 4000ms, Step::sameReturn),
          heard(Heard::unlock, 8000ms, Step::sameReturn), heard(Heard::unlock, 13000ms, Step::rotates)}},
        {"a wake while locked waits, and plays at the unlock however soon",
         {heard(Heard::lock, 0ms, Step::nothing), heard(Heard::sleep, 10ms, Step::nothing),
          heard(Heard::wake, 20ms, Step::waits), heard(Heard::unlock, 500ms, Step::rotates), ended,
          heard(Heard::unlock, 600ms, Step::sameReturn)}},
        {"a wake while locked that was just played for: the unlock is that wake's",
         {heard(Heard::wake, 0ms, Step::rotates), ended, heard(Heard::lock, 100ms, Step::nothing),
          heard(Heard::wake, 200ms, Step::waits), heard(Heard::unlock, 300ms, Step::rotates)}},
        {"a wake while locked, the unlock during a sound that plays",
         {heard(Heard::lock, 0ms, Step::nothing), heard(Heard::wake, 10ms, Step::waits),
          lockState(false, 20ms, Step::rotates), heard(Heard::unlock, 30ms, Step::underWay), ended,
          heard(Heard::unlock, 6000ms, Step::rotates)}},
        {"an unlock ends the lock: a later wake plays at once",
         {heard(Heard::lock, 0ms, Step::nothing), heard(Heard::unlock, 10ms, Step::rotates), ended,
          heard(Heard::wake, 10000ms, Step::rotates)}},
        {"the lock found when the bus comes: a wake then waits",
         {lockState(true, 0ms, Step::nothing), heard(Heard::wake, 10ms, Step::waits),
          heard(Heard::unlock, 20ms, Step::rotates)}},
        {"an unlock missed while the bus was away plays the wake that waited",
         {heard(Heard::lock, 0ms, Step::nothing), heard(Heard::wake, 10ms, Step::waits),
          lockState(false, 20000ms, Step::rotates)}},
        {"an unlocked session found unlocked plays nothing",
         {lockState(false, 0ms, Step::nothing), heard(Heard::lock, 10ms, Step::nothing),
          lockState(true, 20ms, Step::nothing), lockState(false, 30ms, Step::nothing)}},
        {"a rotation that ended lets the next return rotate",
         {heard(Heard::wake, 0ms, Step::rotates), heard(Heard::wake, 6000ms, Step::underWay), ended,
          heard(Heard::wake, 12000ms, Step::rotates)}},
    };
    // An hour past the clock's epoch, so an event at 0ms differs from a default-constructed time
    // point.
    const wake::Clock::time_point start{std::chrono::hours(1)};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Made anew for each case, so that no lock, waiting wake or earlier return carries over
        // into the next.
        wake::Rules rules;
        for (std::size_t index = 0; index < test.events.size(); ++index) {
            const Event& event = test.events[index];
            SCOPED_TRACE("event " + std::to_string(index + 1));
            switch (event.kind) {
            case Event::Kind::heard: EXPECT_EQ(rules.heard(event.heard, start + event.at), event.step); break;
            case Event::Kind::lockState:
                EXPECT_EQ(rules.lockState(event.locked, start + event.at), event.step);
                break;
            // Returns nothing to compare; its effect shows in the next event. An unlock soon after
            // a wake is `underWay` without it, but `sameReturn` once the rotation has ended.
            case Event::Kind::ended: rules.rotationEnded(); break;
            }
        }
    }
}

}  // namespace
