#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// Loudness as listeners hear it: the integrated loudness of ITU-R BS.1770
// (EBU R128) and the true peak, measured with libebur128 over frames fed
// in blocks. A build without libebur128 links a stand-in that says so.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sound/problem.h"

namespace sound {

/// True when this build measures loudness (with libebur128).
bool canMeasureLoudness();

/// A loudness measurement. Move-only.
class LoudnessMeter {
public:
    LoudnessMeter();
    ~LoudnessMeter();
    LoudnessMeter(LoudnessMeter&& other) noexcept;
    LoudnessMeter& operator=(LoudnessMeter&& other) noexcept;
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    /// Starts measuring a sound of `channels` at `rate`.
    [[nodiscard]] static Problem start(std::uint32_t channels, std::uint32_t rate, LoudnessMeter& meter);

    /// Takes `frames` interleaved frames of full scale 1.
    [[nodiscard]] Problem add(const float* samples, std::size_t frames);

    /// Takes the frames just before a part of a sound measured apart
    /// (leadInFrames of them), first: they bring the filters to where an
    /// unbroken reading has them at the part's start and fill its first
    /// block, but make no block of their own, and their peak is the
    /// earlier part's.
    [[nodiscard]] Problem addLeadIn(const float* samples, std::size_t frames);

    /// Keeps what the reading needs of the blocks measured and lets go of
    /// the rest (most of its memory): no more frames are taken after it.
    [[nodiscard]] Problem park();

    /// The reading of a sound measured in parts, each in a meter of its
    /// own: the blocks of every part gated as one sound's (as libebur128
    /// gates several readings at once), the true peak the largest of
    /// theirs. The parts are fed so that each block of the sound is read
    /// by exactly one of them: one starts where the one before it ends, on
    /// a multiple of stepFrames, its leadInFrames before it.
    [[nodiscard]] static Problem combined(const std::vector<LoudnessMeter>& parts, double& integrated,
                                          double& truePeak);

    /// The frames by which a reading's blocks step, at `rate` (a block is
    /// four steps), and the lead-in that a part after the first takes: a
    /// block's length, which the filters need some tenth of to forget the
    /// silence they start from, and which puts the library's ring of
    /// frames where an unbroken reading has it.
    static std::uint64_t stepFrames(std::uint32_t rate) { return (rate + 5) / 10; }
    static std::uint64_t leadInFrames(std::uint32_t rate) { return 4 * stepFrames(rate); }

    /// The integrated loudness in LUFS (minus infinity for a sound too
    /// quiet or too short to be measured) and the true peak in dBTP over
    /// every channel (minus infinity for digital silence).
    [[nodiscard]] Problem result(double& integrated, double& truePeak) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sound
