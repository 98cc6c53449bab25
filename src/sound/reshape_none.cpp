// A build without libsamplerate mixes down and resamples nothing.

#include "reshape.h"

#include "sound_format.h"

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

Problem Reshaper::open(std::uint32_t, std::uint32_t, Reshaper&)
{
    return reason("this build neither mixes channels down nor resamples (it is built without libsamplerate)");
}

Problem Reshaper::process(const float*, std::size_t, bool, std::vector<float>&)
{
    return reason("this build resamples nothing");
}

}  // namespace sound
