#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// A sound decoded whole into memory, and the 16-bit PCM WAV written of it
// in one piece: tonlist's conversion until it converts in blocks through
// convert() (conversion.h), whose memory does not grow with the sound.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sound {

/// Decoded sound: interleaved 16-bit samples.
struct Samples {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> data;
};

/// True when this build decodes sound files.
bool canDecode();

/// Decodes the whole of `name` into 16-bit samples of its own rate and
/// channels. False, with `why` in words, when it cannot be decoded.
bool decode(std::string_view name, Samples& samples, std::string& why);

}  // namespace sound

/// The bytes of a 16-bit PCM WAV file holding `samples`, which every login
/// player plays.
std::string pcm16Wav(const sound::Samples& samples);
