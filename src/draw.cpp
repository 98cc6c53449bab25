#include "draw.h"

#include <bit>

namespace {
// The double nearest to 65536 / 1193180: the length of one tick.
constexpr double secondsPerTick = 0.0549254932197991916;
}

double secondsForTicks(std::uint32_t ticks)
{
    return static_cast<double>(ticks) * secondsPerTick;
}

std::uint32_t seedGenerator(double t1, double t2, double t3)
{
    // The product is rounded on its own before the sum (the build turns off
    // fused multiply-add), and the seed is the single-precision bit pattern,
    // not the value.
    const double product = t1 * t2;
    const double x = product + t3;
    return std::bit_cast<std::uint32_t>(static_cast<float>(x));
}

std::uint32_t advanceGenerator(std::uint32_t state)
{
    return state * 134775813U + 1U;  // wraps modulo 2^32 by definition
}

float drawnPosition(float entryCount, std::uint32_t state)
{
    // floor(n * u) in integers: n fits 2^24 and j 2^31, so the product fits
    // 64 bits exactly and the result lies between 1 and n.
    const auto count = static_cast<std::uint64_t>(entryCount);
    const std::uint64_t j = state >> 1U;
    return static_cast<float>(1U + ((count * j) >> 31U));
}
