/*
 * Checks how the previous choice is read back from a command file and how a new choice is compared
 * with it. Each table row is written in byte notation, turned into bytes by bytesOf and laid down
 * as t.bat in a fresh temporary folder. One table holds files that yield a choice, possibly an
 * empty one, the other those that stop the run with a number and a location. Both suites then
 * check that the file slot is free again.
 */
#include "previous_choice.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "byte_notation.h"
#include "file_slot.h"
#include "stop_of.h"
#include "temp_folder.h"

namespace {

const VariantProfile profile = {"t", "t.dat", "t.bat", "t.wav", "banner", "quiet"};

struct PreviousCase {
    const char* commandFile;
    const char* previous;
};

// What follows the prefix may be empty, but the line must end: "abc CR LF" is only five bytes and
// gives an empty choice, while unreadableCases has "SP SP SP", with no line end, stop with 62.
const PreviousCase previousCases[] = {
    {"@copy SP b.wav SP C:\\SND\\tonvix.wav SP /Q CR LF", "b.wav"},
    {"@copy SP a.wav CR LF", "a.wav"},
    {"@copy SP CR LF", ""},
    {"@copy CR LF", ""},
    {"abc CR LF", ""},
    // The first six bytes are skipped whatever they hold.
    {"XXXXXXa.wav SP t.wav CR LF", "a.wav"},
    // A comma ends the field: the previous choice ends there too.
    {"@copy SP a,b.wav SP t.wav CR LF", "a"},
    {"@copy SP 249*z SP t.wav CR LF", "249*z"},
    {"@copy SP a.wav SP t.wav CR LF @copy SP other.wav SP t.wav CR LF", "a.wav"},
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of its
// row type.
void PrintTo(const PreviousCase& row, std::ostream* out) { *out << "command file " << row.commandFile; }

class PreviousChoice : public ::testing::TestWithParam<PreviousCase> {};

TEST_P(PreviousChoice, IsTheFirstWordAfterTheSixBytePrefix)
{
    const TempFolder folder;
    folder.write("t.bat", bytesOf(GetParam().commandFile));
    EXPECT_EQ(std::string(readPreviousChoice(profile).view()), bytesOf(GetParam().previous));
    EXPECT_FALSE(fileSlotInUse());
}

INSTANTIATE_TEST_SUITE_P(Rows, PreviousChoice, ::testing::ValuesIn(previousCases));

struct UnreadableCase {
    const char* commandFile;  // nullptr: no command file at all
    int number;
    ErrorLocation location;
};

const UnreadableCase unreadableCases[] = {
    {nullptr, 53, ErrorLocation::previousOpen},
    {"", 62, ErrorLocation::previousRead},
    {"SP SP SP", 62, ErrorLocation::previousRead},
    {"@copy SP a.wav SP t.wav", 62, ErrorLocation::previousRead},
};

void PrintTo(const UnreadableCase& row, std::ostream* out)
{
    *out << "command file " << (row.commandFile != nullptr ? row.commandFile : "(none)");
}

class UnreadableCommandFile : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableCommandFile, StopsTheRun)
{
    const TempFolder folder;
    // A null row leaves the file out, so the open fails with 53; an empty string still makes a
    // file, and the read fails with 62.
    if (GetParam().commandFile != nullptr) {
        folder.write("t.bat", bytesOf(GetParam().commandFile));
    }
    const RunStopped stop = stopOf([] { readPreviousChoice(profile); });
    EXPECT_EQ(stop.number, GetParam().number);
    EXPECT_EQ(stop.location, GetParam().location);
    EXPECT_FALSE(fileSlotInUse());
}

INSTANTIATE_TEST_SUITE_P(Rows, UnreadableCommandFile, ::testing::ValuesIn(unreadableCases));

TEST(ChoiceStands, OnlyAnExactByteMatchIsARepeat)
{
    EXPECT_FALSE(choiceStands("a.wav", "a.wav"));
    EXPECT_FALSE(choiceStands("", ""));
    EXPECT_TRUE(choiceStands("A.WAV", "a.wav"));
    EXPECT_TRUE(choiceStands("a.wav ", "a.wav"));
    EXPECT_TRUE(choiceStands("", "a.wav"));
    // The explicit length 2 keeps the zero byte in the view; built from the bare literal it would
    // end before it and equal "a".
    EXPECT_TRUE(choiceStands(std::string_view("a\0", 2), "a"));
}

}  // namespace
