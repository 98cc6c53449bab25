#pragma once
// The libraries made for sound, behind one seam like the system's: decoding
// a sound file (libsndfile) and playing one through the desktop's own
// event-sound library (libcanberra on Linux, PlaySound on Windows). The
// build links one source for each, or a stand-in that says this build
// cannot; only the companions link them.

#include <string>
#include <string_view>

#include "sound_format.h"

namespace sound {

/// True when this build decodes sound files.
bool canDecode();

/// Decodes the whole of `name` into 16-bit samples of its own rate and
/// channels. False, with `why` in words, when it cannot be decoded.
bool decode(std::string_view name, Samples& samples, std::string& why);

/// True when this build plays sound.
bool canPlay();

/// Plays `name` through the system's event-sound library and returns once
/// it has played. False, with `why` in words, when it cannot be played.
bool play(std::string_view name, std::string& why);

}  // namespace sound
