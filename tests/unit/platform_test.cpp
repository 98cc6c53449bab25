#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

std::vector<std::string> namesInFolder()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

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

TEST(Files, AnOpenForWritingRewritesTheFileOfAnyCase)
{
    const TempFolder folder;
    folder.write("TONVALE.BAT", "old line\r\n");
    platform::FileHandle file = platform::noFile;
    ASSERT_EQ(platform::openForWriting("tonvale.bat", file), 0);
    EXPECT_EQ(platform::writeAll(file, "new\r\n", 5), 0);
    EXPECT_EQ(platform::closeFile(file), 0);
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"TONVALE.BAT"});
    EXPECT_EQ(folder.read("TONVALE.BAT"), "new\r\n");

    ASSERT_EQ(platform::openForWriting("fresh.bat", file), 0);
    EXPECT_EQ(platform::closeFile(file), 0);
    EXPECT_EQ(folder.read("fresh.bat"), "");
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

TEST(Files, MissingFilesAndFoldersHaveTheirOwnNumbers)
{
    const TempFolder folder;
    platform::FileHandle file = platform::noFile;
    EXPECT_EQ(platform::openForReading("absent.dat", file), 53);
    EXPECT_EQ(platform::openForWriting("absent/x.bat", file), 76);
    std::filesystem::create_directory("folder.bat");
    EXPECT_EQ(platform::openForWriting("folder.bat", file), 75);
}

TEST(Clock, TicksStayWithinADay)
{
    const std::uint32_t ticks = platform::clockTicks();
    EXPECT_LE(ticks, 1573059U);  // a leap second's worth above 1,573,039
}

}  // namespace
