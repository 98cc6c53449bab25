// Mixing down in the samples' own arithmetic; resampling through
// libsamplerate's streaming state, a block at a time.

#include "sound/reshape.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "sound/sound_format.h"

namespace sound {

// Decides what shape a copy gets and converts interleaved float blocks to it. The free functions
// map channels and rate to target values; open stores both in a State and makes a libsamplerate
// converter only when the rate changes. process then mixes first and resamples second, so the
// converter sees just the output channels. Blocks must come in order through one opened Reshaper,
// since the converter carries its filter history from one call to the next.
bool canResample()
{
    return true;
}

std::uint32_t reshapedChannels(std::uint32_t channels)
{
    return channels > mostChannels ? 2 : channels;
}

std::uint32_t reshapedRate(std::uint32_t rate)
{
    if (rate < lowestRate) {
        return lowestRate;
    }
    return rate > highestRate ? 48000 : rate;
}

struct Reshaper::State {
    std::uint32_t channels = 0;
    std::uint32_t outChannels = 0;
    std::uint32_t rate = 0;
    std::uint32_t outRate = 0;
    // Stays null when the rate is kept; process takes that as the sign to pass frames straight
    // through.
    SRC_STATE* resampler = nullptr;
    std::vector<float> mixed;
    std::vector<float> resampled;

    ~State()
    {
        if (resampler != nullptr) {
            src_delete(resampler);
        }
    }
};

// These are defaulted here, after State is complete, because unique_ptr must be able to delete it.
Reshaper::Reshaper() = default;
Reshaper::~Reshaper() = default;
Reshaper::Reshaper(Reshaper&& other) noexcept = default;
Reshaper& Reshaper::operator=(Reshaper&& other) noexcept = default;

Problem Reshaper::open(std::uint32_t channels, std::uint32_t rate, Reshaper& reshaper)
{
    if (channels == 0 || rate == 0) {
        return reason("no channels or no rate to reshape");
    }
    try {
        auto state = std::make_unique<State>();
        state->channels = channels;
        state->outChannels = reshapedChannels(channels);
        state->rate = rate;
        state->outRate = reshapedRate(rate);
        if (state->outRate != rate) {
            int error = 0;
            state->resampler = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(state->outChannels), &error);
            if (state->resampler == nullptr) {
                return reason(std::string{"libsamplerate: "} + src_strerror(error));
            }
        }
        // Handed over only once everything succeeded, so a failed open leaves the caller's
        // reshaper as it was.
        reshaper.state_ = std::move(state);
        return {};
    } catch (const std::bad_alloc&) {
        return reason("not enough memory");
    }
}

// Needs a successful open first, as state_ is used unchecked. On an error, output may already hold
// frames from earlier rounds.
Problem Reshaper::process(const float* input, std::size_t frames, bool last, std::vector<float>& output)
{
    State& state = *state_;
    const float* mixed = input;
    if (state.outChannels != state.channels) {
        // Every channel of an unknown layout to one side, the even ones
        // left and the odd ones right, each side the average of its own:
        // the mix can never pass full scale.
        state.mixed.assign(frames * state.outChannels, 0.0F);
        // The odd channel out goes left: 9 channels make 5 left and 4 right.
        const std::uint32_t left = (state.channels + 1) / 2;
        const std::uint32_t right = state.channels / 2;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            double sums[2] = {0, 0};
            for (std::uint32_t channel = 0; channel < state.channels; ++channel) {
                sums[channel % 2] += input[frame * state.channels + channel];
            }
            state.mixed[frame * 2] = static_cast<float>(sums[0] / left);
            state.mixed[frame * 2 + 1] = static_cast<float>(sums[1] / right);
        }
        mixed = state.mixed.data();
    }
    if (state.resampler == nullptr) {
        output.insert(output.end(), mixed, mixed + frames * state.outChannels);
        return {};
    }
    const double ratio = static_cast<double>(state.outRate) / state.rate;
    std::size_t done = 0;
    for (;;) {
        // Room for the expected frames plus slack: 1024 frames from 192000 to 48000 Hz give 256 +
        // 256 = 512. The slack also leaves space to drain into when no input remains.
        const auto room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames - done) * ratio)) + 256;
        state.resampled.resize(room * state.outChannels);
        SRC_DATA data{};
        data.data_in = mixed + done * state.outChannels;
        data.input_frames = static_cast<long>(frames - done);
        data.data_out = state.resampled.data();
        data.output_frames = static_cast<long>(room);
        data.end_of_input = last ? 1 : 0;
        data.src_ratio = ratio;
        if (const int error = src_process(state.resampler, &data); error != 0) {
            return reason(std::string{"libsamplerate: "} + src_strerror(error));
        }
        output.insert(output.end(), state.resampled.begin(),
                      state.resampled.begin() + data.output_frames_gen * state.outChannels);
        done += static_cast<std::size_t>(data.input_frames_used);
        // Before the end, consumed input is enough, as what the filter holds back comes out with
        // later blocks. On the last block the loop goes on with zero input frames until nothing
        // more comes, or the sound's tail would be lost.
        if (done >= frames && (!last || data.output_frames_gen == 0)) {
            return {};
        }
    }
}

}  // namespace sound
