// What every player shares: how long a sound is waited for.

#include "sound/player.h"

namespace sound {

double playingBound(std::optional<double> seconds)
{
    // A server starts a stream in well under a second; a loaded machine or
    // a server that resamples may take a few, and a long sound drifts.
    constexpr double startUp = 10;
    constexpr double unknownLength = 600;
    return seconds ? startUp + *seconds * 1.1 : unknownLength;
}

double wholePlayBound(std::optional<double> seconds)
{
    // The player's own wait for a sound server that comes up late, the
    // sound's bound, and room for the player to say what it met.
    constexpr double toldWithin = 5;
    return serverWaitSeconds + playingBound(seconds) + toldWithin;
}

}  // namespace sound
