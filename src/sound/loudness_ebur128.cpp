// Loudness through libebur128.

#include "loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace sound {

bool canMeasureLoudness()
{
    return true;
}

namespace {

// The library's state, destroyed with its owner.
struct StateDeleter {
    void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};

std::string words(int error)
{
    return error == EBUR128_ERROR_NOMEM ? "not enough memory"
                                        : "libebur128 fails (error " + std::to_string(error) + ")";
}

}  // namespace

struct LoudnessMeter::State {
    std::unique_ptr<ebur128_state, StateDeleter> meter;
    std::uint32_t channels = 0;
};

LoudnessMeter::LoudnessMeter() = default;
LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&& other) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&& other) noexcept = default;

Problem LoudnessMeter::start(std::uint32_t channels, std::uint32_t rate, LoudnessMeter& meter)
{
    std::unique_ptr<State> state;
    try {
        state = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return reason("not enough memory");
    }
    state->channels = channels;
    // Its histogram keeps the memory of the reading the same whatever the
    // length (0.1 LU steps, well within the tolerance of a level).
    constexpr int mode = EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM;
    state->meter.reset(ebur128_init(channels, rate, mode));
    if (!state->meter) {
        // It takes every channel count and rate a copy may have: what it
        // lacked was memory.
        return reason("not enough memory to measure the loudness");
    }
    // The library's map stops at 5.1 (its fourth channel, the LFE, left
    // out); the two more of 7.1 are the sides.
    if (channels >= 8) {
        for (const auto& [channel, side] : {std::pair{6U, EBUR128_Mp090}, std::pair{7U, EBUR128_Mm090}}) {
            if (const int error = ebur128_set_channel(state->meter.get(), channel, side);
                error != EBUR128_SUCCESS) {
                return reason(words(error));
            }
        }
    }
    meter.state_ = std::move(state);
    return {};
}

Problem LoudnessMeter::add(const float* samples, std::size_t frames)
{
    if (const int error = ebur128_add_frames_float(state_->meter.get(), samples, frames);
        error != EBUR128_SUCCESS) {
        return reason(words(error));
    }
    return {};
}

Problem LoudnessMeter::result(double& integrated, double& truePeak) const
{
    if (const int error = ebur128_loudness_global(state_->meter.get(), &integrated);
        error != EBUR128_SUCCESS) {
        return reason(words(error));
    }
    double peak = 0;
    for (std::uint32_t channel = 0; channel < state_->channels; ++channel) {
        double channelPeak = 0;
        if (const int error = ebur128_true_peak(state_->meter.get(), channel, &channelPeak);
            error != EBUR128_SUCCESS) {
            return reason(words(error));
        }
        peak = std::max(peak, channelPeak);
    }
    truePeak = peak > 0 ? 20 * std::log10(peak) : -std::numeric_limits<double>::infinity();
    return {};
}

}  // namespace sound
