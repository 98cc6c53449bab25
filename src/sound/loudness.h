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

#include "problem.h"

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

    /// The integrated loudness in LUFS (minus infinity for a sound too
    /// quiet or too short to be measured) and the true peak in dBTP over
    /// every channel (minus infinity for digital silence).
    [[nodiscard]] Problem result(double& integrated, double& truePeak) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sound
