#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// Playing a sound through the system's own event-sound library, as the
// login sound plays: libcanberra on Linux, PlaySound on Windows. The build
// links one of them, or a stand-in that says this build cannot.

#include <optional>
#include <string>
#include <string_view>

#include "sound/problem.h"

namespace sound {

/// True when this build plays sound.
bool canPlay();

/// Whether a sound played now would be heard, without playing one: the
/// build plays, the player's driver for the sound server is there and a
/// server takes a connection now (none is waited for).
[[nodiscard]] Problem ready();

/// How long a sound of `seconds` (none: a length its header does not
/// tell) is waited for before the player's silence counts as a failure.
double playingBound(std::optional<double> seconds);

/// How long a sound server that is not there yet is waited for: at login
/// it may come up after the player.
inline constexpr int serverWaitSeconds = 10;

/// How long a play of a sound of `seconds` may take in all, from the
/// first try to reach the sound server: past it the play is stopped,
/// whatever the player's library waits on.
double wholePlayBound(std::optional<double> seconds);

/// Plays `sound`, the whole content of a sound file, and returns once the
/// player says it has ended. What plays is these bytes, handed to the
/// player as a private copy that no name of the file system reaches, so
/// nothing put at a file's name meanwhile is ever played. An error while
/// it plays is a problem in the player's own words, and so is no word
/// within playingBound of the sound's `seconds`, or no end of the play
/// within wholePlayBound.
[[nodiscard]] Problem play(std::string_view sound, std::optional<double> seconds);

}  // namespace sound
