#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// Decoding what libsndfile does not read (M4A, WMA, ...) through the
// ffmpeg program, never its libraries: it runs as a child without a
// shell, and its WAV output is read from a pipe, block by block.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/companion_platform.h"
#include "sound/problem.h"
#include "sound/sound_file.h"

namespace sound {

/// The sound of a file as ffmpeg decodes it, read as the Decoder reads.
/// Move-only; a pass not read to its end ends its ffmpeg.
class FfmpegDecoder {
public:
    /// Decodes `file` (open for reading, a regular file, outliving the
    /// decoder) once whole, to know its frames and that it decodes to its
    /// end, and stands before its first frame.
    [[nodiscard]] static Problem open(const platform::File& file, FfmpegDecoder& decoder);

    [[nodiscard]] const StreamInfo& info() const { return info_; }

    /// As Decoder::read: at most `frames` frames, `got` 0 at the end.
    [[nodiscard]] Problem read(float* buffer, std::size_t frames, std::size_t& got);
    [[nodiscard]] Problem read(std::int16_t* buffer, std::size_t frames, std::size_t& got);

    /// Back to the first frame: a pipe cannot go back, so ffmpeg decodes
    /// it anew.
    [[nodiscard]] Problem rewind();

private:
    Problem startPass();
    Problem readHeader();
    Problem fill(std::size_t bytes, std::size_t& got);
    Problem endPass();

    const platform::File* file_ = nullptr;
    // Where the sound's own layout is one no player takes: the rate and
    // channels ffmpeg is asked for instead (0: its own).
    std::uint32_t rate_ = 0;
    std::uint32_t channels_ = 0;
    platform::ChildProgram child_;
    StreamInfo info_;
    std::uint64_t framesRead_ = 0;
    bool counting_ = false;     // the first pass, which finds the frames
    bool passEnded_ = false;
    std::vector<unsigned char> bytes_;
};

}  // namespace sound
