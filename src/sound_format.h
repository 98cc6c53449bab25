#pragma once
// What a sound file holds, read from its first bytes, never from its name,
// and which of the players that sound a login play it: the desktop's event
// sounds on Linux (libcanberra) and PlaySound on Windows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class SoundKind {
    wav,         // RIFF WAVE; its format tag and bits tell the rest
    oggVorbis,
    oggOpus,
    oggFlac,
    oggOther,
    flac,
    mp3,
    truncated,   // starts as one of the above, but ends before its format is told
    notSound,
};

struct SoundFormat {
    SoundKind kind = SoundKind::notSound;
    std::uint16_t formatTag = 0;  // WAV: 1 PCM, 3 float, 0xFFFE extensible (its own tag here)
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

/// The bytes a format is read from: enough for a WAV whose format chunk
/// follows a few others, and for an MP3 behind a small ID3 tag's header.
inline constexpr std::size_t soundHeadSize = 4096;

/// The format of a file whose first bytes are `head` (at most soundHeadSize).
SoundFormat readSoundFormat(std::string_view head);

/// True for integer PCM WAV of 8 or 16 bits, which every login player plays.
bool playsEverywhere(const SoundFormat& format);

/// True when the login sound player of this system plays it: on Linux the
/// desktop's (libcanberra: PCM WAV of 8 or 16 bits, and Ogg Vorbis), on
/// Windows PlaySound (PCM WAV of 8 or 16 bits).
bool loginPlayerPlays(const SoundFormat& format, bool forWindows);

/// True for data that a converter can turn into 16-bit PCM WAV: any WAV,
/// FLAC, Ogg Vorbis, Opus or FLAC, and MP3.
bool convertible(const SoundFormat& format);

/// The format in words: "16-bit PCM WAV, 2 channels, 44,100 Hz",
/// "FLAC data", "not sound data".
std::string soundFormatText(const SoundFormat& format);

namespace sound {

/// Decoded sound: interleaved 16-bit samples.
struct Samples {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> data;
};

}  // namespace sound

/// The bytes of a 16-bit PCM WAV file holding `samples`, which every login
/// player plays.
std::string pcm16Wav(const sound::Samples& samples);
