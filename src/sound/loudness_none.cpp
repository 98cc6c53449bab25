// A build without libebur128: it measures no loudness, and says so.

#include "loudness.h"

namespace sound {

namespace {

constexpr const char* without = "this build levels nothing (it is built without libebur128)";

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
    return problem(without);
}

Problem LoudnessMeter::add(const float* /*samples*/, std::size_t /*frames*/)
{
    return problem(without);
}

Problem LoudnessMeter::result(double& integrated, double& truePeak) const
{
    integrated = 0;
    truePeak = 0;
    return problem(without);
}

}  // namespace sound
