#include "draw.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct WorkedDraw {
    std::uint32_t tick;  // all three clock readings
    std::uint32_t seed;
    std::uint32_t state;
    double fraction;
    float count;
    float position;
};

const WorkedDraw workedDraws[] = {
    {1, 0x3D6D54E9U, 0x8232CC8EU, 0.5085876318626106, 2, 2},
    {1000000, 0x4F33D1B4U, 0x71C3E885U, 0.44439557287842035, 5, 3},
};

void PrintTo(const WorkedDraw& row, std::ostream* out) { *out << "tick " << row.tick; }

class Draw : public ::testing::TestWithParam<WorkedDraw> {};

TEST_P(Draw, MatchesTheWorkedDrawBitForBit)
{
    const WorkedDraw& row = GetParam();
    const double t = secondsForTicks(row.tick);
    const std::uint32_t seed = seedGenerator(t, t, t);
    EXPECT_EQ(seed, row.seed);
    const std::uint32_t state = advanceGenerator(seed);
    EXPECT_EQ(state, row.state);
    // The fraction u that the position is the floor of n times.
    EXPECT_EQ(static_cast<double>(state >> 1U) / 2147483648.0, row.fraction);
    EXPECT_EQ(drawnPosition(row.count, state), row.position);
}

INSTANTIATE_TEST_SUITE_P(Worked, Draw, ::testing::ValuesIn(workedDraws));

TEST(Draw, PositionStaysWithinTheListAtTheExtremes)
{
    // The largest fraction must still give n, the smallest 1, also where the
    // count is as large as single precision holds exactly.
    for (const float count : {1.0F, 2.0F, 3.0F, 16777216.0F}) {
        EXPECT_EQ(drawnPosition(count, 0xFFFFFFFFU), count);
        EXPECT_EQ(drawnPosition(count, 0x00000001U), 1.0F);
    }
}

TEST(Draw, TheSeedIsTheSinglePrecisionBitPattern)
{
    // 1 + 2^-24 lies halfway between two floats: ties go to the even one.
    EXPECT_EQ(seedGenerator(0.0, 0.0, 1.0 + 0x1p-24), 0x3F800000U);
    EXPECT_EQ(seedGenerator(0.0, 0.0, 1.0 + 0x1p-24 + 0x1p-50), 0x3F800001U);
    EXPECT_EQ(advanceGenerator(0xFFFFFFFFU), 0xFFFFFFFFU * 134775813U + 1U);
}

}  // namespace
