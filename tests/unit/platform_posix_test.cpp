#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>
#include <ostream>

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

}  // namespace

#include "scripted_platform.h"
#include "temp_folder.h"

namespace {

// The scan that looks for a name without regard to case reports its own
// failure: 53 means only that no name matched.
TEST(PosixFiles, AFailedScanIsNeverANameThatIsNotThere)
{
    const TempFolder folder;
    folder.write("TONVALE.DAT", "x\r\n");
    platform::FileHandle file = platform::noFile;
    {
        const ScriptedPlatform faulty("", "scan:2:5");  // the first entry read
        EXPECT_EQ(platform::openForReading("tonvale.dat", file), 72);
        EXPECT_EQ(platform::lastSystemCode(), EIO);
    }
    {
        const ScriptedPlatform faulty("", "scan:1:13");  // the folder cannot be listed
        EXPECT_EQ(platform::openForReading("tonvale.dat", file), 75);
    }
    {
        const ScriptedPlatform interrupted("", "scan:2:4");  // EINTR: made again
        ASSERT_EQ(platform::openForReading("tonvale.dat", file), 0);
        EXPECT_EQ(platform::closeFile(file), 0);
    }
    EXPECT_EQ(platform::openForReading("absent.dat", file), 53);
    EXPECT_EQ(platform::lastSystemCode(), ENOENT);
}

}  // namespace
