#include "platform/platform.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <string>

#include "temp_folder.h"

namespace {

struct Mapping {
    int systemCode;
    platform::FileStep step;
    int number;
};

using Step = platform::FileStep;

const Mapping mappings[] = {
    {ENOENT, Step::openForReading, 53}, {ENOENT, Step::other, 76},
    {ENOTDIR, Step::openForReading, 76}, {EMFILE, Step::other, 67},
    {ENFILE, Step::other, 67},          {EACCES, Step::other, 75},
    {EPERM, Step::other, 75},           {EISDIR, Step::openForReading, 75},
    {ETXTBSY, Step::other, 75},         {EROFS, Step::other, 70},
    {ENOSPC, Step::other, 61},          {EDQUOT, Step::other, 61},
    {EFBIG, Step::other, 61},           {ENOMEDIUM, Step::other, 71},
    {EIO, Step::other, 72},             {EMEDIUMTYPE, Step::other, 72},
    {ENXIO, Step::other, 57},           {ENODEV, Step::other, 57},
    {ENOMEM, Step::other, 14},          {ELOOP, Step::openForReading, 51},
    {EBADF, Step::other, 51},           {EAGAIN, Step::other, 51},
};

void PrintTo(const Mapping& row, std::ostream* out) { *out << "errno " << row.systemCode; }

class ErrorMapping : public ::testing::TestWithParam<Mapping> {};

TEST_P(ErrorMapping, GivesTheRunsErrorNumber)
{
    EXPECT_EQ(platform::errorNumberFor(GetParam().systemCode, GetParam().step), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorMapping, ::testing::ValuesIn(mappings));

std::string readAll(platform::FileHandle file)
{
    unsigned char buffer[128];
    std::size_t got = 0;
    EXPECT_EQ(platform::readBlock(file, buffer, sizeof buffer, got), 0);
    return {reinterpret_cast<const char*>(buffer), got};
}

TEST(Files, AnOpenForReadingMatchesNamesWithoutRegardToCase)
{
    const TempFolder folder;
    folder.write("TONVALE.DAT", "upper");
    folder.write("Tonvale.dat", "mixed");
    platform::FileHandle file = platform::noFile;
    // Of several matches the first in byte order wins: 'O' sorts before 'o'.
    ASSERT_EQ(platform::openForReading("tonvale.dat", file), 0);
    EXPECT_EQ(readAll(file), "upper");
    EXPECT_EQ(platform::closeFile(file), 0);

    folder.write("tonvale.dat", "exact");
    ASSERT_EQ(platform::openForReading("tonvale.dat", file), 0);
    EXPECT_EQ(readAll(file), "exact");
    EXPECT_EQ(platform::closeFile(file), 0);

    // Only a-z fold: a name differing in another byte is not the same name.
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
    EXPECT_EQ(folder.read("TONVALE.BAT"), "new\r\n");
    EXPECT_EQ(folder.read("tonvale.bat"), "");  // not created beside it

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

TEST(Clock, TicksStayWithinADay)
{
    const std::uint32_t ticks = platform::clockTicks();
    EXPECT_LE(ticks, 1573059U);  // a leap second's worth above 1,573,039
}

}  // namespace
