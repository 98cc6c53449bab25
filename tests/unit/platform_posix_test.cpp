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

#include "temp_folder.h"

namespace {


TEST(PosixFiles, AReplacementKeepsThePermissionBits)
{
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    chmod("t.bat", 0640);
    platform::FileHandle file = platform::noFile;
    ASSERT_EQ(platform::beginReplacement("t.bat", platform::Replacing::orRewriteInPlace, file), 0);
    ASSERT_EQ(platform::finishReplacement(file), 0);
    struct stat status {};
    ASSERT_EQ(stat("t.bat", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
}

TEST(PosixFiles, LinksAreRewrittenInPlaceUnlessReplacingIsAMust)
{
    const TempFolder folder;
    folder.write("real.bat", "old\r\n");
    ASSERT_EQ(symlink("real.bat", "link.bat"), 0);
    ASSERT_EQ(link("real.bat", "hard.bat"), 0);
    struct stat before {};
    ASSERT_EQ(stat("real.bat", &before), 0);
    for (const char* name : {"link.bat", "hard.bat"}) {
        platform::FileHandle file = platform::noFile;
        ASSERT_EQ(platform::beginReplacement(name, platform::Replacing::orRewriteInPlace, file), 0);
        ASSERT_EQ(platform::writeAll(file, name, 4), 0);
        ASSERT_EQ(platform::finishReplacement(file), 0);
        struct stat after {};
        ASSERT_EQ(lstat(name, &after), 0);
        // The same file, written through: the link and its partner stay.
        EXPECT_EQ(folder.read("real.bat"), std::string(name, 4));
        EXPECT_EQ(stat("real.bat", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // Replacing for sure: the file the link leads to is replaced, the link
    // stays a link.
    platform::FileHandle file = platform::noFile;
    ASSERT_EQ(platform::beginReplacement("link.bat", platform::Replacing::always, file), 0);
    ASSERT_EQ(platform::writeAll(file, "new", 3), 0);
    ASSERT_EQ(platform::finishReplacement(file), 0);
    struct stat link {};
    ASSERT_EQ(lstat("link.bat", &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(folder.read("real.bat"), "new");
    EXPECT_EQ(folder.read("hard.bat"), "hard");
}

}  // namespace
