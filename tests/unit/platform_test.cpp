#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

TEST(Files, AnOpenForReadingMatchesNamesWithoutRegardToCase)
{
    const TempFolder folder;
    folder.write("TONVALE.DAT", "upper");
    platform::FileHandle file = platform::noFile;
    ASSERT_EQ(platform::openForReading("tonvale.dat", file), 0);
    EXPECT_EQ(firstBlock(file), "upper");
    EXPECT_EQ(platform::closeFile(file), 0);
    // Only a-z fold: a name differing in another byte is another name.
    EXPECT_EQ(platform::openForReading("tonvale_dat", file), 53);
}

TEST(Files, AReadFillsWholeBlocksUntilTheEnd)
{
    const TempFolder folder;
    folder.write("data", std::string(200, 'x'));
    platform::FileHandle file = platform::noFile;
    ASSERT_EQ(platform::openForReading("data", file), 0);
    unsigned char buffer[128];
    std::size_t got = 0;
    EXPECT_EQ(platform::readBlock(file, buffer, sizeof buffer, got), 0);
    EXPECT_EQ(got, 128U);
    EXPECT_EQ(platform::readBlock(file, buffer, sizeof buffer, got), 0);
    EXPECT_EQ(got, 72U);
    EXPECT_EQ(platform::closeFile(file), 0);
}

TEST(Files, AMissingFileHasItsOwnNumber)
{
    const TempFolder folder;
    platform::FileHandle file = platform::noFile;
    EXPECT_EQ(platform::openForReading("absent.dat", file), 53);
}

TEST(Files, KindsAndIdentities)
{
    const TempFolder folder;
    folder.write("a.wav", "x");
    std::filesystem::create_directory("sub");
    EXPECT_EQ(platform::fileKind("a.wav"), platform::FileKind::regular);
    EXPECT_EQ(platform::fileKind("A.WAV"), platform::FileKind::regular);
    EXPECT_EQ(platform::fileKind("sub"), platform::FileKind::directory);
    EXPECT_EQ(platform::fileKind("none.wav"), platform::FileKind::absent);
    EXPECT_EQ(platform::fileKind("none/a.wav"), platform::FileKind::absent);
    EXPECT_TRUE(platform::sameFile("a.wav", "sub/../a.wav"));
    EXPECT_FALSE(platform::sameFile("a.wav", "sub"));
    EXPECT_FALSE(platform::sameFile("a.wav", "none.wav"));
}

TEST(Clock, TicksStayWithinADay)
{
    const std::uint32_t ticks = platform::clockTicks();
    EXPECT_LE(ticks, 1573059U);  // a leap second's worth above 1,573,039
}

}  // namespace
