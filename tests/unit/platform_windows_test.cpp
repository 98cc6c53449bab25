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
        ASSERT_FALSE(replacement.begin("t.wav", Replacing::always, ErrorLocation::commandOpen).failed());
        ASSERT_FALSE(replacement.write("new", ErrorLocation::commandWriteLine).failed());
        ASSERT_FALSE(replacement.commit(ErrorLocation::commandClose).failed());
        EXPECT_EQ(folder.read("t.wav"), "new");
    }
}

}  // namespace
