#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// Reading and writing sound files through the field's own library,
// libsndfile, over files the caller has opened: the caller, not the
// library, decides how a name is opened safely, and every read and write
// goes through the platform layer. Both read and write in blocks, so that
// memory never grows with the length of a sound. A build without
// libsndfile links a stand-in that says so.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "sound/problem.h"
#include "sound/sound_format.h"

namespace sound {

/// True when this build reads and writes sound files (with libsndfile).
bool canConvert();

/// True when this build decodes, through the ffmpeg program, what
/// libsndfile does not read (M4A, WMA, ...), and the program is installed.
bool ffmpegInstalled();

/// What a sound holds, as the decoder reads it.
struct StreamInfo {
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    std::optional<std::uint64_t> frames;  // as the file declares them, where it does
    std::string format;                   // libsndfile's name: "WAV (Microsoft), GSM 6.10"
    bool sixteenBits = false;             // integer PCM of 16 bits or fewer: read as such exactly
};

/// Reads the sound a file holds, block by block, as floats of full scale 1
/// whatever it holds (so a float source keeps its level, and what lies
/// beyond full scale is seen as such). Move-only; closes itself.
class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    /// Opens the sound that `file` (open for reading, a regular file)
    /// holds, from its first byte. The file stays the caller's and must
    /// outlive the decoder.
    [[nodiscard]] static Problem open(const platform::File& file, Decoder& decoder);

    [[nodiscard]] const StreamInfo& info() const;

    /// Reads at most `frames` frames into `buffer` (room for frames times
    /// channels), interleaved; `got` is 0 at the end. Reaching the end short
    /// of the frames the file declares is a failure with the reason.
    [[nodiscard]] Problem read(float* buffer, std::size_t frames, std::size_t& got);

    /// The same as 16-bit samples, exact where info().sixteenBits is.
    [[nodiscard]] Problem read(std::int16_t* buffer, std::size_t frames, std::size_t& got);

    /// Back to the first frame, for another pass.
    [[nodiscard]] Problem rewind();

    /// True when frames from anywhere in the sound read as an unbroken
    /// decode reads them there, after seek(): a sound of known length
    /// that libsndfile decodes exactly from any frame (PCM, FLAC, Ogg,
    /// MP3; the tests hold it to that).
    [[nodiscard]] bool seekable() const;

    /// Opens another decoder of the same file for another thread: it
    /// reads the file at places of its own (never moving the file's
    /// position, which this one may use), and knows what this one found.
    [[nodiscard]] Problem another(Decoder& decoder) const;

    /// Moves to frame `frame`, for a decoder that is seekable().
    [[nodiscard]] Problem seek(std::uint64_t frame);

private:
    // What a read of `read` frames leaves: the frames counted, or why not.
    Problem took(std::int64_t read, std::size_t& got);

    struct State;
    std::unique_ptr<State> state_;
};

/// The most channels a copy may have: the players take up to 8, more than
/// 6 only as WAVE_FORMAT_EXTENSIBLE.
inline constexpr std::uint32_t mostCopyChannels = 8;

/// The bytes before the samples of a 16-bit PCM WAV of `channels` that
/// carries `info`, as WavWriter lays it out.
std::uint64_t wavHeaderBytes(std::uint32_t channels, const InfoStrings& info);

/// The most frames such a WAV holds and still plays: its RIFF size stays
/// under the 64 MiB the desktop's event sounds refuse (well inside the
/// 4 GiB its 32-bit sizes could count).
std::uint64_t mostWavFrames(std::uint32_t channels, const InfoStrings& info);

/// Writes a 16-bit PCM WAV, the one format every login player plays,
/// through libsndfile, block by block, with a RIFF INFO chunk before the
/// samples. Move-only; an unfinished one leaves its file to the caller to
/// remove.
class WavWriter {
public:
    WavWriter();
    ~WavWriter();
    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    /// Starts the WAV in `file`, new and empty and open for writing (the
    /// caller's, outliving the writer): `channels` (1 to mostCopyChannels;
    /// above 6 as WAVE_FORMAT_EXTENSIBLE) at `rate`, carrying `info`.
    [[nodiscard]] static Problem open(const platform::File& file, std::uint32_t channels,
                                      std::uint32_t rate, const InfoStrings& info, WavWriter& writer);

    /// Appends `frames` frames of interleaved samples. A copy that would
    /// pass the 4 GiB a WAV can hold is refused, nothing of it written.
    [[nodiscard]] Problem write(const std::int16_t* samples, std::size_t frames);

    /// Writes the header's sizes and lets go of the file, which is then
    /// whole: `size` bytes long, for the caller to commit.
    [[nodiscard]] Problem finish(std::uint64_t& size);

    /// The bytes before the samples of the WAV that a writer makes of
    /// `frames` frames of `channels` at `rate` carrying `info`, its sizes
    /// filled in: for a copy whose samples are written apart, the header
    /// last.
    [[nodiscard]] static Problem header(std::uint32_t channels, std::uint32_t rate, const InfoStrings& info,
                                        std::uint64_t frames, std::string& header);

private:
    struct State;
    static Problem start(State& started, std::uint32_t channels, std::uint32_t rate, const InfoStrings& info);
    std::unique_ptr<State> state_;
};

}  // namespace sound
