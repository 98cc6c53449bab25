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

using platform::Replacing;

// Replaces `name` with `bytes` through the platform's replacement.
int replaceWith(std::string_view name, std::string_view bytes,
                Replacing how = Replacing::orRewriteInPlace)
{
    platform::FileHandle file = platform::noFile;
    if (const int error = platform::beginReplacement(name, how, file); error != 0) {
        return error;
    }
    if (const int error = platform::writeAll(file, bytes.data(), bytes.size()); error != 0) {
        platform::abandonReplacement(file);
        return error;
    }
    return platform::finishReplacement(file);
}

TEST(Files, AReplacementTakesTheNameOfAnyCaseAndLeavesNothingElse)
{
    const TempFolder folder;
    folder.write("TONVALE.BAT", "old line\r\n");
    EXPECT_EQ(replaceWith("tonvale.bat", "new\r\n"), 0);
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"TONVALE.BAT"});
    EXPECT_EQ(folder.read("TONVALE.BAT"), "new\r\n");

    EXPECT_EQ(replaceWith("fresh.bat", ""), 0);
    EXPECT_EQ(folder.read("fresh.bat"), "");
}

TEST(Files, AnAbandonedReplacementLeavesTheOldFileAsItWas)
{
    const TempFolder folder;
    folder.write("tonvale.bat", "old line\r\n");
    platform::FileHandle file = platform::noFile;
    ASSERT_EQ(platform::beginReplacement("tonvale.bat", Replacing::orRewriteInPlace, file), 0);
    EXPECT_EQ(platform::writeAll(file, "half", 4), 0);
    // Until it is finished, the old file is what a reader sees.
    EXPECT_EQ(folder.read("tonvale.bat"), "old line\r\n");
    platform::abandonReplacement(file);
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"tonvale.bat"});
    EXPECT_EQ(folder.read("tonvale.bat"), "old line\r\n");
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
    EXPECT_EQ(platform::beginReplacement("absent/x.bat", Replacing::orRewriteInPlace, file), 76);
    std::filesystem::create_directory("folder.bat");
    EXPECT_EQ(platform::beginReplacement("folder.bat", Replacing::orRewriteInPlace, file), 75);
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"folder.bat"});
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
