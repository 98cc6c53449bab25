// Loudness through libebur128.

#include "sound/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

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
    // The largest true peak of the frames counted, of any channel: the
    // library's own counts a lead-in's too.
    double peak = 0;
    bool parked = false;
};

namespace {

// The lowest rate the library takes: a parked reading holds a few frames
// of it.
constexpr unsigned long parkedRate = 16;

}  // namespace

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

namespace {

Problem addFrames(ebur128_state* meter, const float* samples, std::size_t frames)
{
    if (const int error = ebur128_add_frames_float(meter, samples, frames); error != EBUR128_SUCCESS) {
        return reason(words(error));
    }
    return {};
}

}  // namespace

Problem LoudnessMeter::addLeadIn(const float* samples, std::size_t frames)
{
    // The library gates a block as it ends only while its mode (a field
    // of its state that it reads at every call) asks for the integrated
    // reading: without it, the frames go through the filters alone.
    ebur128_state* meter = state_->meter.get();
    const int mode = meter->mode;
    meter->mode = mode & ~(EBUR128_MODE_I & ~EBUR128_MODE_M);
    Problem problem = addFrames(meter, samples, frames);
    meter->mode = mode;
    return problem;
}

Problem LoudnessMeter::add(const float* samples, std::size_t frames)
{
    if (Problem problem = addFrames(state_->meter.get(), samples, frames); problem.failed()) {
        return problem;
    }
    // The library's peak of this call alone, its interpolator's history
    // kept from the calls before.
    for (std::uint32_t channel = 0; channel < state_->channels; ++channel) {
        double channelPeak = 0;
        if (const int error = ebur128_prev_true_peak(state_->meter.get(), channel, &channelPeak);
            error != EBUR128_SUCCESS) {
            return reason(words(error));
        }
        state_->peak = std::max(state_->peak, channelPeak);
    }
    return {};
}

Problem LoudnessMeter::park()
{
    if (state_->parked) {
        return {};
    }
    // Its blocks are kept through a change of parameters (the unfinished
    // one is dropped, and a part ends on a block's end); the buffers are
    // made anew for one channel at the lowest rate.
    if (const int error = ebur128_change_parameters(state_->meter.get(), 1, parkedRate);
        error != EBUR128_SUCCESS && error != EBUR128_ERROR_NO_CHANGE) {
        return reason(words(error));
    }
    state_->parked = true;
    return {};
}

namespace {

double decibels(double peak)
{
    return peak > 0 ? 20 * std::log10(peak) : -std::numeric_limits<double>::infinity();
}

}  // namespace

Problem LoudnessMeter::combined(const std::vector<LoudnessMeter>& parts, double& integrated, double& truePeak)
{
    std::vector<ebur128_state*> states;
    double peak = 0;
    try {
        states.reserve(parts.size());
    } catch (const std::bad_alloc&) {
        return reason("not enough memory");
    }
    for (const LoudnessMeter& part : parts) {
        states.push_back(part.state_->meter.get());
        peak = std::max(peak, part.state_->peak);
    }
    if (const int error = ebur128_loudness_global_multiple(states.data(), states.size(), &integrated);
        error != EBUR128_SUCCESS) {
        return reason(words(error));
    }
    truePeak = decibels(peak);
    return {};
}

Problem LoudnessMeter::result(double& integrated, double& truePeak) const
{
    if (const int error = ebur128_loudness_global(state_->meter.get(), &integrated);
        error != EBUR128_SUCCESS) {
        return reason(words(error));
    }
    truePeak = decibels(state_->peak);
    return {};
}

}  // namespace sound
