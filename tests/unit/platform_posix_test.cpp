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
    platform::File file;
    {
        const ScriptedPlatform faulty("", "scan:2:5");  // the first entry read
        const Status status = platform::openForReading("tonvale.dat", file);
        EXPECT_EQ(status.number, 72);
        EXPECT_EQ(status.systemCode, EIO);
        platform::FileKind kind = platform::FileKind::absent;
        EXPECT_EQ(platform::lookUp("tonvale.dat", kind).number, 0) << "one fault, one call";
    }
    {
        const ScriptedPlatform faulty("", "scan:1:13");  // the folder cannot be listed
        EXPECT_EQ(platform::openForReading("tonvale.dat", file).number, 75);
        platform::FileKind kind = platform::FileKind::absent;
        EXPECT_EQ(platform::lookUp("tonvale.dat", kind).number, 0);
    }
    {
        const ScriptedPlatform faulty("", "scan:1:13");
        platform::FileKind kind = platform::FileKind::regular;
        EXPECT_EQ(platform::lookUp("tonvale.dat", kind).number, 75) << "a look-up fails too";
    }
    {
        const ScriptedPlatform interrupted("", "scan:2:4");  // EINTR: made again
        ASSERT_EQ(platform::openForReading("tonvale.dat", file).number, 0);
        EXPECT_EQ(file.close().number, 0);
    }
    const Status absent = platform::openForReading("absent.dat", file);
    EXPECT_EQ(absent.number, 53);
    EXPECT_EQ(absent.systemCode, ENOENT);
}

// The kernel follows 40 symbolic links in a row, and so does the look-up of
// a file to be replaced; the 41st is a loop.
TEST(PosixFiles, FortySymbolicLinksAreFollowedAndNoMore)
{
    const TempFolder folder;
    folder.write("target.bat", "x\r\n");
    std::string previous = "target.bat";
    for (int link = 1; link <= 41; ++link) {
        const std::string name = "link" + std::to_string(link);
        ASSERT_EQ(symlink(previous.c_str(), name.c_str()), 0);
        previous = name;
    }
    platform::ReplaceTarget target;
    ASSERT_EQ(platform::findReplaceTarget("link40", target).number, 0);
    EXPECT_EQ(target.path.view(), "target.bat");
    EXPECT_EQ(platform::findReplaceTarget("link41", target).number, 51);
}

}  // namespace
