#include "repeat_avoidance.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "draw.h"
#include "list_file.h"
#include "platform/platform.h"

namespace {

// Redrawing gives up after this long, or after this many looks at the clock,
// whichever comes first: a clock of any kind that stands still or goes back
// still ends the run.
constexpr std::int64_t retryLimitMilliseconds = 1000;
constexpr int clockCheckLimit = 1000;

struct Draw {
    float position;
    std::uint32_t tick;  // the last reading: the draw repeats until it moves on
};

// Three clock readings and one generator step.
Draw drawFromClock(float entryCount)
{
    const std::uint32_t first = platform::clockTicks();
    const std::uint32_t second = platform::clockTicks();
    const std::uint32_t third = platform::clockTicks();
    const std::uint32_t state = advanceGenerator(
        seedGenerator(secondsForTicks(first), secondsForTicks(second), secondsForTicks(third)));
    return {drawnPosition(entryCount, state), third};
}

// Positions already read and thrown away: the list is not read again for
// them. At most one draw per clock check can be rejected, so the bound of
// checks bounds this too.
class RejectedPositions {
public:
    [[nodiscard]] bool holds(float position) const
    {
        for (std::size_t i = 0; i < count_; ++i) {
            if (positions_[i] == position) {
                return true;
            }
        }
        return false;
    }
    void add(float position)
    {
        if (count_ < positions_.size()) {
            positions_[count_++] = position;
        }
    }

private:
    std::array<float, clockCheckLimit + 1> positions_{};
    std::size_t count_ = 0;
};

}  // namespace

bool choiceStands(std::string_view chosen, std::string_view previous)
{
    return chosen != previous;
}

StepResult listOffersOtherEntry(const VariantProfile& profile, float entryCount,
                                std::string_view previous, bool& offers, Field& other)
{
    offers = false;
    other = Field{};
    EntryWalk walk;
    if (const Status status = walk.open(profile); status.failed()) {
        return resultAt(ErrorLocation::checkOpen, status);
    }
    const auto last = static_cast<std::uint32_t>(entryCount);
    Field entry;
    for (std::uint32_t index = 1; index <= last && !offers; ++index) {
        if (const Status status = walk.nextEntry(entry); status.failed()) {
            return resultAt(ErrorLocation::checkRead, status);
        }
        offers = choiceStands(entry.view(), previous);
    }
    if (offers) {
        other = entry;
    }
    return resultAt(ErrorLocation::checkClose, walk.close());
}

StepResult drawChoice(const VariantProfile& profile, float entryCount,
                   const PreviousChoice& previous, Field& chosen)
{
    // The limit counts from the first rejection, so that the passes over a
    // long list before it do not use up the time meant for waiting.
    std::int64_t waitingSince = 0;
    bool waiting = false;
    int clockChecks = 0;
    bool listChecked = false;
    Field other;  // the first entry that differs, written when the clock gives no other
    RejectedPositions rejected;
    for (;;) {
        const Draw draw = drawFromClock(entryCount);
        if (!rejected.holds(draw.position)) {
            if (const StepResult result = readEntry(profile, draw.position, chosen);
                result.failed()) {
                return result;
            }
            if (choiceStands(chosen.view(), previous.view())) {
                return {};
            }
            rejected.add(draw.position);
            if (!listChecked) {
                listChecked = true;
                bool offers = false;
                if (const StepResult result =
                        listOffersOtherEntry(profile, entryCount, previous.view(), offers, other);
                    result.failed()) {
                    return result;
                }
                if (!offers) {
                    return {};  // nothing else to draw: the repeat is written
                }
            }
        }
        // Draws within one tick repeat each other: sleep until it moves on.
        // The clock-seeded draw can repeat itself for a minute at some times
        // of day, and the user was promised never the same sound twice in a
        // row: a clock that gives nothing new ends with the entry the check
        // pass kept.
        if (!waiting) {
            waiting = true;
            waitingSince = platform::steadyMilliseconds();
        }
        do {
            if (clockChecks >= clockCheckLimit ||
                platform::steadyMilliseconds() - waitingSince >= retryLimitMilliseconds) {
                chosen = other;
                return {};
            }
            platform::pauseBriefly();
            ++clockChecks;
        } while (platform::clockTicks() == draw.tick);
    }
}
