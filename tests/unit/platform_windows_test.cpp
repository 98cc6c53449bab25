#include "platform/platform.h"

#include <gtest/gtest.h>

#include <ostream>

#include <windows.h>

namespace {

struct Mapping {
    DWORD systemCode;
    int number;
};

void PrintTo(const Mapping& row, std::ostream* out) { *out << "error " << row.systemCode; }

const Mapping mappings[] = {
    {ERROR_FILE_NOT_FOUND, 53},      {ERROR_INVALID_DRIVE, 53},
    {ERROR_PATH_NOT_FOUND, 76},      {ERROR_TOO_MANY_OPEN_FILES, 67},
    {ERROR_ACCESS_DENIED, 75},       {ERROR_WRITE_PROTECT, 70},
    {ERROR_NOT_READY, 71},           {ERROR_CRC, 72},
    {ERROR_SEEK, 72},                {ERROR_SECTOR_NOT_FOUND, 72},
    {ERROR_READ_FAULT, 72},          {ERROR_WRITE_FAULT, 72},
    {ERROR_BAD_UNIT, 57},            {ERROR_GEN_FAILURE, 57},
    {ERROR_DISK_FULL, 61},           {ERROR_HANDLE_DISK_FULL, 61},
    {ERROR_SHARING_VIOLATION, 51},   {ERROR_LOCK_VIOLATION, 51},
    {ERROR_NOT_ENOUGH_MEMORY, 14},   {ERROR_OUTOFMEMORY, 14},
    {ERROR_INVALID_NAME, 51},        {ERROR_CANT_RESOLVE_FILENAME, 51},
};

class ErrorMapping : public ::testing::TestWithParam<Mapping> {};

TEST_P(ErrorMapping, GivesTheRunsErrorNumber)
{
    for (const auto step : {platform::FileStep::openForReading, platform::FileStep::other}) {
        EXPECT_EQ(platform::errorNumberFor(static_cast<int>(GetParam().systemCode), step),
                  GetParam().number);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorMapping, ::testing::ValuesIn(mappings));

}  // namespace

#include "replacement.h"
#include "scripted_platform.h"
#include "temp_folder.h"

namespace {

// A player or a scanner holding the target for a moment: the open for
// writing, or the first rename, meets a sharing violation; the replacement
// waits and tries again.
TEST(WindowsReplacement, AMomentaryRefusalIsTriedAgain)
{
    for (const char* fault : {"open:2:32", "rename:1:32", "rename:1:5"}) {
        SCOPED_TRACE(fault);
        const TempFolder folder;
        folder.write("t.wav", "old");
        const ScriptedPlatform refusing("", fault);
        Replacement replacement;
        ASSERT_FALSE(Replacement::begin("t.wav", Replacing::orRewriteInPlace, replacement)
                         .failed());
        ASSERT_FALSE(replacement.reserve(3).failed());
        ASSERT_FALSE(replacement.write("new").failed());
        ASSERT_FALSE(replacement.commit().failed());
        EXPECT_EQ(folder.read("t.wav"), "new");
    }
}

// The read-back meets the same moment: a file held open without sharing
// for a while is read once it is let go, as every open waits.
TEST(WindowsFiles, AnOpenForReadingWaitsOutAMomentaryRefusal)
{
    const TempFolder folder;
    folder.write("t.bat", "line\r\n");
    const ScriptedPlatform refusing("", "open:1:32");
    platform::File file;
    ASSERT_EQ(platform::openForReading("t.bat", file).number, 0);
    EXPECT_EQ(firstBlock(file), "line\r\n");
}

// The read-only attribute is read-only for every user: the file is never
// written, and nothing is tried again for it.
TEST(WindowsReplacement, AReadOnlyFileIsNeverWritten)
{
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    ASSERT_TRUE(SetFileAttributesA("t.bat", FILE_ATTRIBUTE_READONLY));
    for (const Replacing how : {Replacing::orRewriteInPlace, Replacing::neverInPlace}) {
        Replacement replacement;
        const std::string_view pieces[] = {"new\r\n"};
        const PiecesResult result = replaceWithPieces(replacement, "t.bat", pieces, how);
        EXPECT_EQ(result.status.number, 75);
        EXPECT_EQ(result.step, ReplaceStep::begin);
    }
    EXPECT_EQ(folder.read("t.bat"), "old\r\n");
    SetFileAttributesA("t.bat", FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
