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

#include "problem.h"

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

/// Plays `name` and returns once the player says the sound has ended.
/// An error while it plays is a problem in the player's own words, and so
/// is no word within playingBound of the sound's `seconds`.
[[nodiscard]] Problem play(std::string_view name, std::optional<double> seconds);

}  // namespace sound
