// A build without libsamplerate mixes down and resamples nothing.

#include "sound/reshape.h"

#include "sound/sound_format.h"

namespace sound {

bool canResample()
{
    return false;
}

std::uint32_t reshapedChannels(std::uint32_t channels)
{
    return channels;
}

std::uint32_t reshapedRate(std::uint32_t rate)
{
    return rate;
}

struct Reshaper::State {};

Reshaper::Reshaper() = default;
Reshaper::~Reshaper() = default;
Reshaper::Reshaper(Reshaper&& other) noexcept = default;
Reshaper& Reshaper::operator=(Reshaper&& other) noexcept = default;

Problem Reshaper::open(std::uint32_t /*channels*/, std::uint32_t /*rate*/, Reshaper& /*reshaper*/)
{
    return reason("this build neither mixes channels down nor resamples (it is built without libsamplerate)");
}

// A member as libsamplerate's is, whose state this build has none of.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
Problem Reshaper::process(const float* /*input*/, std::size_t /*frames*/, bool /*last*/,
                          std::vector<float>& /*output*/)
{
    return reason("this build resamples nothing");
}

}  // namespace sound
