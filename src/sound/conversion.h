#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// Making a sound into one for a login: a 16-bit PCM WAV that every player
// plays, of a login's length and of one loudness. The sound is read and
// written in blocks, so memory stays the size of a block whatever its
// length. A long sound that its decoder reads from any frame is made on
// every core, in spans (conversion_spans.h); another is read in one pass,
// twice when it is leveled (once to measure, once to write), and a
// leveled cut of a few seconds is decoded once, held while it is
// measured, and written from memory. The copy is whole when this returns
// without a problem, and the caller commits it or removes it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sound/conversion_mark.h"
#include "platform/platform.h"
#include "sound/sound_file.h"

namespace sound {

/// The loudness every leveled copy is brought to, in LUFS, and the true
/// peak no gain may pass, in dBTP.
inline constexpr double targetLoudness = -16.0;
inline constexpr double peakCeiling = -1.0;
/// Under this many seconds a sound is too short for an integrated reading.
inline constexpr double shortestReading = 0.4;
/// An entry within this many LU of the target is left as it is.
inline constexpr double loudnessTolerance = 1.0;
/// BS.1770's absolute gate: a sound whose every block is quieter has no
/// integrated reading, however long it is; its loudness is under this.
inline constexpr double quietestReading = -70.0;

/// Why a sound's loudness could not be read, if it could not.
enum class Unread {
    none,
    silent,    // digital silence: no gain changes it
    tooShort,  // under shortestReading
    tooQuiet,  // every block under quietestReading
};

/// The most bytes of 16-bit samples that a source's every byte is taken
/// to hold ahead of the decode: lossy formats hold some 10 to 40 (a
/// copy's samples of a 32 kbit/s Opus or MP3, 44 times), lossless ones
/// less; more is silence or a header that says what is not there.
inline constexpr std::uint64_t plausibleBytesPerSourceByte = 64;

/// What a copy keeps of a sound: its first `frames`, the last `fadeFrames`
/// of them fading out when the sound was shortened.
struct Cut {
    std::optional<std::uint64_t> frames;  // none: the whole of a sound of unknown length
    std::uint64_t fadeFrames = 0;
    bool shortened = false;
};

/// The cut of a sound of `frames` at `rate` kept to `seconds`: the first
/// seconds, the last half second faded (the last tenth under 5 seconds);
/// the whole sound, unfaded, when it is no longer than that.
Cut cutFor(std::optional<std::uint64_t> frames, std::uint32_t rate, std::optional<double> seconds);

/// The gain of frame `index` of the cut: 1, falling in the fade to 0 at the
/// last frame, so that nothing clicks.
float fadeGain(const Cut& cut, std::uint64_t index);

/// A sample of full scale 1 as a 16-bit one: rounded to the nearest,
/// clipped rather than wrapped round where it lies beyond full scale, and
/// silence where it is no number.
std::int16_t toSample(float value);

/// A loudness reading.
struct Loudness {
    double integrated = 0;  // LUFS; minus infinity when too quiet to be read
    double truePeak = 0;    // dBTP; minus infinity for digital silence
    double seconds = 0;     // of what was read
};

/// Why `loudness` holds no reading; none when it does.
Unread unread(const Loudness& loudness);

/// The gain in dB that brings a sound of `loudness` to targetLoudness,
/// lowered so that its true peak stays at most peakCeiling (never clipped,
/// never compressed); a sound too short for a reading is brought to
/// peakCeiling's true peak instead, one too quiet for it by no more than
/// would bring quietestReading to the target (so that it never ends louder
/// than the target); digital silence stays.
double levelGain(const Loudness& loudness);

/// True when a sound that plays already is left as it is under `settings`:
/// within its length, and (when leveled) within loudnessTolerance of the
/// target (or its gain within it, when there is no reading).
bool keptAsItIs(const Loudness& loudness, std::optional<std::uint64_t> frames, std::uint32_t rate,
                const Settings& settings);

/// What a conversion made.
struct ConversionResult {
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    std::uint64_t frames = 0;       // written
    bool shortened = false;         // cut to the seconds asked for
    std::optional<Loudness> before; // leveled: the kept part's, before the gain
    double gain = 0;                // dB
    std::uint64_t size = 0;         // bytes of the copy
};

/// A conversion opened on its source, whose checks have passed: what the
/// copy will hold is known before a byte of it is written, so that its room
/// can be taken first. Move-only.
class Converter {
public:
    /// Opens the sound `source` holds (the caller's, outliving the
    /// converter) to be made a copy as `settings` ask, carrying `mark`. A
    /// sound whose channels or rate no player takes, or whose copy would
    /// pass the 4 GiB a WAV can hold, is refused with the reason.
    [[nodiscard]] static Problem open(const platform::File& source, const Settings& settings,
                                      const ConversionMark& mark, Converter& converter);

    /// What the decoder reads of the source.
    [[nodiscard]] const StreamInfo& info() const { return decoder_.info(); }

    /// The bytes the copy will take, its header included, where the
    /// sound's length is known.
    [[nodiscard]] std::optional<std::uint64_t> copyBytes() const;

    /// The room to take on the disk for the copy before it is written, for
    /// a source of `sourceBytes`: copyBytes(), unless more than a source of
    /// that size can plausibly hold (a header declares what it likes; the
    /// writes take the rest, should there be more).
    [[nodiscard]] std::uint64_t roomToReserve(std::uint64_t sourceBytes) const;

    /// Writes the copy into `target` (new and empty, open for writing),
    /// its loudness measured first when it is leveled (`measured`, when
    /// given, is the kept part's loudness from measure(), not read again).
    /// The copy is whole when this returns without a problem.
    [[nodiscard]] Problem write(const platform::File& target, ConversionResult& result,
                                const std::optional<Loudness>& measured = std::nullopt);

    /// Makes a long sound's copy on spans with at most `workers` threads
    /// (by default one per core, shared with the copies written at the
    /// same time), or with 0 in one unbroken pass as a short one: the copy
    /// is the same either way.
    void useSpanWorkers(std::size_t workers) { spanWorkers_ = workers; }

private:
    Decoder decoder_;
    std::optional<std::size_t> spanWorkers_;
    Settings settings_;
    ConversionMark mark_;
    Cut cut_;
};

/// Converts the sound `source` holds into a 16-bit PCM WAV in `target`
/// (new and empty, open for writing), as `settings` ask, carrying `mark`
/// (its loudness filled in here). `measured`, when given, is the kept
/// part's loudness from measure(), which then is not read again. A sound
/// whose channels or rate no player takes, or whose copy would pass the
/// 4 GiB a WAV can hold, is refused with the reason before anything is
/// written.
[[nodiscard]] Problem convert(const platform::File& source, const platform::File& target,
                              const Settings& settings, const ConversionMark& mark, ConversionResult& result,
                              const std::optional<Loudness>& measured = std::nullopt);

/// The loudness of what a copy under `settings` would keep of the sound
/// `source` holds, and its length in frames and its rate: for a sound that
/// plays already, to tell whether it needs a copy at all.
[[nodiscard]] Problem measure(const platform::File& source, const Settings& settings, Loudness& loudness,
                              std::optional<std::uint64_t>& frames, std::uint32_t& rate);

}  // namespace sound
