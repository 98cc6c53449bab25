#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// A plain PCM WAV read the way the login players read it, for the WAVs
// libsndfile refuses although they play: two format chunks (the first one
// counts), the data chunk before the format chunk, a data chunk that
// claims more than the file holds (a file cut inside its sound), an odd
// chunk laid out without its pad byte, a block alignment that is not the
// frame's. Chunks
// are walked by their stated sizes alone, as the players walk them; the
// sound is what the data chunk holds up to the end of the file, in whole
// frames. Every field is checked before it is used, since anyone may drop
// such a file into a folder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "sound/vorbis_check.h"

namespace sound {

/// Where a plain PCM WAV's sound lies and what it is.
struct PlainWav {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;          // 8 (unsigned), 16, 24 or 32 (signed, little-endian)
    std::uint32_t frameBytes = 0;    // channels times the bytes of a sample
    std::uint64_t dataOffset = 0;    // the first byte of the sound
    std::uint64_t frames = 0;        // whole frames the file holds
    bool cut = false;                // the data chunk claims more than the file holds
    bool dataBeforeFormat = false;
    bool formatChunks = false;       // more than one format chunk was met
    bool oddChunk = false;           // an odd-sized chunk before the data, walked over by its size alone
    bool frameSize = false;          // a block alignment other than the channels and bits make
};

/// The most chunks walked before the sound is found: a file of many tiny
/// chunks is no sound anyone made.
inline constexpr std::uint32_t mostPlainWavChunks = 4096;

/// Reads the layout of the plain PCM WAV `bytes` holds: "" and `wav` set,
/// or why it is none ("no data chunk", "24-bit float", ...).
std::string readPlainWav(SoundBytes& bytes, PlainWav& wav);

/// The `samples` samples of `bits` in `raw` (8-bit unsigned, wider signed
/// little-endian), as floats of full scale 1.
void plainSamples(const unsigned char* raw, std::size_t samples, std::uint16_t bits, float* out);

/// The same as 16-bit samples: exact for 8 and 16 bits, the top 16 bits of
/// wider ones.
void plainSamples(const unsigned char* raw, std::size_t samples, std::uint16_t bits, std::int16_t* out);

}  // namespace sound
