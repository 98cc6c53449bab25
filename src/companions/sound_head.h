#pragma once
// The companions' own: nothing below them uses it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "only the companions use the companions' code"
#endif
// What a sound file holds, as the companions read it before they list,
// check or play it: its first bytes, its size and, where the head cannot
// tell its length (an Ogg stream), its last page; read as the players read
// them, from a regular file alone, never waiting on a pipe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "platform/companion_platform.h"
#include "sound/sound_format.h"

namespace companion {

/// A sound file's head and what it tells.
struct SoundHead {
    std::string head;          // at most soundHeadSize bytes
    std::uint64_t size = 0;
    SoundFormat format;
    platform::FileKind kind = platform::FileKind::absent;  // what lies at the name
    // Its time and owner, as the open file's record said (by name; from an
    // open file, as the caller found them).
    platform::FileFacts facts;
};

/// Reads `name` (matched as the programs match it): fails, with `kind`
/// set, for anything but a regular file, before a byte is read.
Status readSoundHead(std::string_view name, SoundHead& sound);

/// The same from a regular file already open, of `size` bytes; closed
/// when all went well.
Status readSoundHead(platform::File& file, std::uint64_t size, SoundHead& sound);

/// The same of a whole sound file's `content`, held in memory.
SoundHead soundHeadOf(std::string_view content);

/// True when tonlist lists a sound of this format as it is: its header one
/// the login player of this system plays, and its format one that every
/// player plays where the list may go (PCM WAV of 8 or 16 bits; Ogg
/// Vorbis, which only the desktop's event sounds play, on Linux).
bool listedAsItIs(const SoundFormat& format);

/// Why tonlist does not list it as it is, in words; "" when it does.
std::string whyNotListed(const SoundFormat& format);

/// The length in words, "3:05 (185.2 s)", or "" where the header tells none.
std::string lengthText(const SoundFormat& format);

/// The longest a sound of a login plays before the companions note it.
inline constexpr double longestLoginSound = 30.0;

}  // namespace companion
