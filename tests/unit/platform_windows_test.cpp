#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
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

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "failures.h"
#include "replacement.h"
#include "scripted_platform.h"
#include "temp_folder.h"

namespace {

std::vector<std::string> namesHere()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void writeHere(const char* name, std::string_view bytes)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readHere(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
        ASSERT_FALSE(Replacement::begin("t.wav", Replacing::orRewriteInPlace,
                                        ErrorLocation::commandOpen, replacement)
                         .failed());
        ASSERT_FALSE(replacement.reserve(3, ErrorLocation::commandWriteLine).failed());
        ASSERT_FALSE(replacement.write("new", ErrorLocation::commandWriteLine).failed());
        ASSERT_FALSE(replacement.commit(ErrorLocation::commandClose).failed());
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
        const Failure failure = replaceFileWith("t.bat", "new\r\n", "\r\n", how);
        EXPECT_EQ(failure.number, 75);
        EXPECT_EQ(failure.location, ErrorLocation::commandOpen);
    }
    EXPECT_EQ(folder.read("t.bat"), "old\r\n");
    SetFileAttributesA("t.bat", FILE_ATTRIBUTE_NORMAL);
}

// The new file is marked to go when its handle closes: whatever ends the
// process, the system's close of its handles removes it. Until the rename
// nobody else opens it.
TEST(WindowsReplacement, TheNewFileGoesWithItsHandle)
{
    const TempFolder folder;
    folder.write("t.wav", "old");
    platform::ReplaceTarget target;
    ASSERT_EQ(platform::findReplaceTarget("t.wav", target).number, 0);
    platform::SystemName temporary{};
    ASSERT_TRUE(platform::temporaryNameFor(target.path, 0, temporary));
    platform::File file;
    platform::NewFileProblem problem = platform::NewFileProblem::other;
    ASSERT_EQ(platform::createNewFile(temporary, target, file, problem).number, 0);
    EXPECT_EQ(namesHere().size(), 2U);
    EXPECT_EQ(CreateFileA(temporary.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                              FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // As a kill leaves it: closed by the system, nobody removing it.
    CloseHandle(reinterpret_cast<HANDLE>(file.release()));
    EXPECT_EQ(namesHere(), std::vector<std::string>{"t.wav"});
    EXPECT_EQ(folder.read("t.wav"), "old");
}

// The rename takes the old file's place in one step and leaves nothing
// beside it: no temporary, no backup of the old file.
TEST(WindowsReplacement, NothingIsLeftBesideTheTarget)
{
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    folder.write("t.wav", "old sound");
    ASSERT_EQ(replaceFileWith("t.bat", "new\r\n", "\r\n", Replacing::orRewriteInPlace), success);
    ASSERT_EQ(replaceFileWith("t.wav", "new sound", {}, Replacing::neverInPlace), success);
    EXPECT_EQ(folder.read("t.bat"), "new\r\n");
    EXPECT_EQ(folder.read("t.wav"), "new sound");
    EXPECT_EQ(namesHere(), (std::vector<std::string>{"t.bat", "t.wav"}));
}

// A target held without delete sharing for longer than a moment keeps its
// place: the rename is tried for about a second, then the old file stays
// whole and the new one goes.
TEST(WindowsReplacement, ATargetHeldForLongKeepsItsPlace)
{
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    const HANDLE holder = CreateFileA("t.bat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const Failure failure = replaceFileWith("t.bat", "new\r\n", "\r\n", Replacing::orRewriteInPlace);
    CloseHandle(holder);
    EXPECT_EQ(failure.location, ErrorLocation::commandClose);
    EXPECT_TRUE(failure.number == 75 || failure.number == 51) << failure.number;
    EXPECT_EQ(folder.read("t.bat"), "old\r\n");
    EXPECT_EQ(namesHere(), std::vector<std::string>{"t.bat"});
}

// In a folder so deep that no name beside the target fits the ANSI calls'
// path limit, the file is rewritten in place, and the prediction says so;
// a file that is not there yet cannot be made there.
TEST(WindowsReplacement, WhereNoNewNameFitsTheFileIsRewrittenInPlace)
{
    const TempFolder folder;
    char here[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof here, here);
    ASSERT_GT(length, 0U);
    ASSERT_LT(length, 200U);
    // The folder's full name takes 240 characters: "t.bat" fits beside
    // it, "~t.bat.PID-N.new" does not.
    const std::string deep(239 - length, 'd');
    ASSERT_TRUE(CreateDirectoryA(deep.c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryA(deep.c_str()));
    writeHere("t.bat", "old line\r\n");
    ReplacementPlan plan;
    ASSERT_EQ(predictReplacement("t.bat", Replacing::orRewriteInPlace, ErrorLocation::commandOpen,
                                 plan),
              success);
    EXPECT_EQ(plan.inPlace, InPlaceReason::noNewNameFits);
    {
        Replacement replacement;
        ASSERT_EQ(Replacement::begin("t.bat", Replacing::orRewriteInPlace,
                                     ErrorLocation::commandOpen, replacement),
                  success);
        EXPECT_EQ(replacement.inPlace(), InPlaceReason::noNewNameFits);
    }
    ASSERT_EQ(replaceFileWith("t.bat", "new\r\n", "\r\n", Replacing::orRewriteInPlace), success);
    EXPECT_EQ(readHere("t.bat"), "new\r\n");
    const Failure never = replaceFileWith("t.bat", "x\r\n", "\r\n", Replacing::neverInPlace);
    EXPECT_EQ(never.number, 51);
    EXPECT_EQ(never.systemCode, static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
    const Failure absent = replaceFileWith("u.bat", "x\r\n", "\r\n", Replacing::orRewriteInPlace);
    EXPECT_EQ(absent.number, 51);
    EXPECT_EQ(absent.systemCode, static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(readHere("t.bat"), "new\r\n");
    EXPECT_EQ(namesHere(), std::vector<std::string>{"t.bat"});
    ASSERT_TRUE(SetCurrentDirectoryA(".."));
}

// The new file is marked to go when its handle closes: whatever ends the
// process, the system's close of its handles removes it. Until the rename
// nobody else opens it.
}  // namespace
