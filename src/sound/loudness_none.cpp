// A build without libebur128: it measures no loudness, and says so.

#include "sound/loudness.h"

namespace sound {

namespace {

// Nothing is ever measured here, so every call, given the state it never
// has, says why.
Problem without(const void* /*state*/)
{
    return reason("this build levels nothing (it is built without libebur128)");
}

}  // namespace

bool canMeasureLoudness()
{
    return false;
}

struct LoudnessMeter::State {};

LoudnessMeter::LoudnessMeter() = default;
LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&& other) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&& other) noexcept = default;

Problem LoudnessMeter::start(std::uint32_t /*channels*/, std::uint32_t /*rate*/, LoudnessMeter& /*meter*/)
{
    return without(nullptr);
}

Problem LoudnessMeter::add(const float* /*samples*/, std::size_t /*frames*/)
{
    return without(state_.get());
}

Problem LoudnessMeter::addLeadIn(const float* /*samples*/, std::size_t /*frames*/)
{
    return without(state_.get());
}

Problem LoudnessMeter::park()
{
    return without(state_.get());
}

Problem LoudnessMeter::combined(const std::vector<LoudnessMeter>& /*parts*/, double& integrated, double& truePeak)
{
    integrated = 0;
    truePeak = 0;
    return without(nullptr);
}

Problem LoudnessMeter::result(double& integrated, double& truePeak) const
{
    integrated = 0;
    truePeak = 0;
    return without(state_.get());
}

}  // namespace sound
