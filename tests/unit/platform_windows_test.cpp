#include "platform/companion_platform.h"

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
#include <sstream>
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

PiecesResult replaceWith(std::string_view name, std::string_view bytes, Replacing how)
{
    Replacement replacement;
    const std::string_view pieces[] = {bytes};
    return replaceWithPieces(replacement, name, pieces, how);
}

std::string readHere(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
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
    CloseHandle(reinterpret_cast<HANDLE>(file.release()));  // NOLINT(performance-no-int-to-ptr)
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
    ASSERT_EQ(replaceWith("t.bat", "new\r\n", Replacing::orRewriteInPlace).status, success);
    ASSERT_EQ(replaceWith("t.wav", "new sound", Replacing::neverInPlace).status, success);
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
    const PiecesResult result = replaceWith("t.bat", "new\r\n", Replacing::orRewriteInPlace);
    CloseHandle(holder);
    EXPECT_EQ(result.step, ReplaceStep::commit);
    EXPECT_TRUE(result.status.number == 75 || result.status.number == 51) << result.status.number;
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
    ASSERT_EQ(predictReplacement("t.bat", Replacing::orRewriteInPlace, plan), success);
    EXPECT_EQ(plan.inPlace, InPlaceReason::noNewNameFits);
    {
        Replacement replacement;
        ASSERT_EQ(Replacement::begin("t.bat", Replacing::orRewriteInPlace, replacement), success);
        EXPECT_EQ(replacement.inPlace(), InPlaceReason::noNewNameFits);
    }
    ASSERT_EQ(replaceWith("t.bat", "new\r\n", Replacing::orRewriteInPlace).status, success);
    EXPECT_EQ(readHere("t.bat"), "new\r\n");
    const Status never = replaceWith("t.bat", "x\r\n", Replacing::neverInPlace).status;
    EXPECT_EQ(never.number, 51);
    EXPECT_EQ(never.systemCode, static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
    const Status absent = replaceWith("u.bat", "x\r\n", Replacing::orRewriteInPlace).status;
    EXPECT_EQ(absent.number, 51);
    EXPECT_EQ(absent.systemCode, static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(readHere("t.bat"), "new\r\n");
    EXPECT_EQ(namesHere(), std::vector<std::string>{"t.bat"});
    ASSERT_TRUE(SetCurrentDirectoryA(".."));
}

// A sound is read only from a file on a disk: a folder or a device name is
// refused by kind, before a byte is read.
TEST(WindowsFiles, OnlyAFileOnADiskIsOpenedAsData)
{
    const TempFolder folder;
    folder.write("sound.wav", "RIFF");
    ASSERT_TRUE(CreateDirectoryA("folder.wav", nullptr));
    using Kind = platform::FileKind;
    struct Row {
        const char* name;
        int number;
        Kind kind;
    };
    for (const Row& row : {Row{"SOUND.WAV", 0, Kind::regular}, Row{"folder.wav", 75, Kind::directory},
                           Row{"gone.wav", 53, Kind::absent}}) {
        SCOPED_TRACE(row.name);
        platform::File file;
        Kind kind = Kind::other;
        EXPECT_EQ(platform::openRegularForReading(row.name, file, kind).number, row.number);
        EXPECT_EQ(kind, row.kind);
        EXPECT_EQ(file.isOpen(), row.number == 0);
    }
    RemoveDirectoryA("folder.wav");
}

// A name made exclusively, and a rename that refuses an existing name.
TEST(WindowsFiles, NamesAreMadeExclusively)
{
    const TempFolder folder;
    folder.write("taken", "old");
    platform::File file;
    EXPECT_TRUE(platform::createExclusively(platform::systemName("taken"), 0600, file).failed());
    ASSERT_EQ(platform::createExclusively(platform::systemName("from"), 0600, file).number, 0);
    EXPECT_EQ(platform::writeAll(file, "new", 3).number, 0);
    EXPECT_EQ(file.close().number, 0);
    EXPECT_TRUE(platform::renameWithoutReplacing(platform::systemName("from"),
                                                 platform::systemName("taken"))
                    .failed());
    EXPECT_EQ(folder.read("taken"), "old");
    EXPECT_EQ(platform::renameWithoutReplacing(platform::systemName("from"),
                                               platform::systemName("to"))
                  .number,
              0);
    EXPECT_EQ(folder.read("to"), "new");
}

// A device answers to its name, whatever lies on the disk: the name is a
// device to every look-up, and never opened to be read.
TEST(WindowsFiles, ADevicesNameIsADeviceAndNeverReadFrom)
{
    const TempFolder folder;
    using Kind = platform::FileKind;
    for (const auto& [name, expected] :
         {std::pair{"aux.wav", Kind::device}, std::pair{"COM1", Kind::device},
          std::pair{"snd\\lpt1.ogg", Kind::device}, std::pair{"nul.wav", Kind::nullDevice},
          std::pair{"CON", Kind::device}}) {
        SCOPED_TRACE(name);
        Kind looked = Kind::other;
        EXPECT_EQ(platform::lookUp(name, looked).number, 0);
        EXPECT_EQ(looked, expected);
        platform::File file;
        Kind kind = Kind::other;
        EXPECT_EQ(platform::openRegularForReading(name, file, kind).number, 75);
        EXPECT_EQ(kind, expected);
        EXPECT_FALSE(file.isOpen());
        platform::ReplaceTarget target;
        EXPECT_EQ(platform::findReplaceTarget(name, target).number, 0);
        EXPECT_TRUE(target.exists);
        EXPECT_EQ(target.kind, expected);
    }
}

}  // namespace
