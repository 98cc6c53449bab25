#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// A sound whose channels or rate the players do not take, made into one
// they do: its channels mixed down to stereo, its rate resampled (with
// libsamplerate) to the nearest one taken, block by block, so that memory
// stays the size of a block whatever the sound's length.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sound/problem.h"

namespace sound {

/// True when this build resamples (with libsamplerate).
bool canResample();

/// The channels a copy of `channels` holds: as many, up to what the
/// players take; stereo past that.
std::uint32_t reshapedChannels(std::uint32_t channels);

/// The rate a copy of a sound at `rate` plays at: the same, where it is
/// taken; the lowest one taken below it; 48000 Hz above the highest (what
/// the sound server plays at: nothing heard is lost, and the copy is a
/// quarter of one at 192000 Hz).
std::uint32_t reshapedRate(std::uint32_t rate);

/// Mixes and resamples blocks of interleaved floats. Move-only.
class Reshaper {
public:
    Reshaper();
    ~Reshaper();
    Reshaper(Reshaper&& other) noexcept;
    Reshaper& operator=(Reshaper&& other) noexcept;
    Reshaper(const Reshaper&) = delete;
    Reshaper& operator=(const Reshaper&) = delete;

    /// Starts one for `channels` at `rate`.
    [[nodiscard]] static Problem open(std::uint32_t channels, std::uint32_t rate, Reshaper& reshaper);

    /// Takes `frames` frames of `input` (`last`: the sound's end) and
    /// appends what they come to to `output`.
    [[nodiscard]] Problem process(const float* input, std::size_t frames, bool last, std::vector<float>& output);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sound
