#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// Ogg Vorbis as the desktop's event sounds read it: opened by libvorbisfile
// from the file's first byte and decoded. Only a stream that decodes whole,
// to its end, as one logical stream, is taken as it is; its header alone
// says nothing of that (a stream cut inside its pages, headers only, or two
// streams chained are played as silence or refused).

#include <cstddef>
#include <cstdint>

#include "sound/sound_format.h"

/// The bytes of a file, read from wherever the decoder asks.
class SoundBytes {
public:
    SoundBytes() = default;
    SoundBytes(const SoundBytes&) = delete;
    SoundBytes& operator=(const SoundBytes&) = delete;
    virtual ~SoundBytes() = default;

    /// Reads up to `size` bytes from `at`; false on a failure.
    virtual bool readAt(std::uint64_t at, unsigned char* into, std::size_t size, std::size_t& got) = 0;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
};

/// True when this build decodes Ogg Vorbis to check it (libvorbisfile).
bool canCheckVorbis();

/// Decodes the Ogg Vorbis stream of `bytes` whole, as the desktop's event
/// sounds open it, and sets `format.vorbis` (and, once decoded, its frames,
/// channels and rate). A failure to read is a stream that does not decode.
void checkVorbis(SoundBytes& bytes, SoundFormat& format);
