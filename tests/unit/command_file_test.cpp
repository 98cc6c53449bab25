/*
 * Checks the command file from both sides: the reader that finds the previous choice in it, and
 * the builder, writer and parser of its copy line. Table rows spell file contents in a byte
 * notation that is turned into real bytes before being written to a fresh folder. Reading tests
 * also check that the file slot is free afterwards, on success and on failure alike. One test
 * sends a built line through the writer and back through the reader, so the two cannot drift
 * apart.
 */
#include "command_file.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "byte_notation.h"
#include "file_slot.h"
#include "failures.h"
#include "temp_folder.h"

namespace {

// The tests' literal names depend on this: "t.bat" is the command file they write and read, and
// "t.wav" ends each target that is built.
const VariantProfile profile = {"t.dat", "t.bat", "t.wav", "banner", "quiet", "t"};

struct PreviousCase {
    const char* commandFile;
    const char* previous;
};

// A line with nothing after the prefix, or shorter than it like "abc", still reads successfully
// and gives an empty choice.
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

// GoogleTest finds this through the row type's namespace and names a failing row by its notation
// instead of dumping the struct's raw bytes.
void PrintTo(const PreviousCase& row, std::ostream* out) { *out << "command file " << row.commandFile; }

class PreviousChoiceRead : public ::testing::TestWithParam<PreviousCase> {};

TEST_P(PreviousChoiceRead, IsTheFirstWordAfterTheSixBytePrefix)
{
    const TempFolder folder;
    folder.write("t.bat", bytesOf(GetParam().commandFile));
    PreviousChoice previous;
    // An assertion that ends the test here, since the choice means nothing after a failed read.
    ASSERT_EQ(readPreviousChoice(profile, previous), success);
    EXPECT_EQ(std::string(previous.view()), bytesOf(GetParam().previous));
    EXPECT_FALSE(fileSlotInUse());
}

INSTANTIATE_TEST_SUITE_P(Rows, PreviousChoiceRead, ::testing::ValuesIn(previousCases));

struct UnreadableCase {
    const char* commandFile;  // nullptr: no command file at all
    int number;
    ErrorLocation location;
};

// A missing file fails at the open, the others at the read. The last row holds a complete entry
// and target but no line end, and that alone makes it unreadable.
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
    if (GetParam().commandFile != nullptr) {
        folder.write("t.bat", bytesOf(GetParam().commandFile));
    }
    PreviousChoice previous;
    EXPECT_EQ(readPreviousChoice(profile, previous),
              stopAt(GetParam().number, GetParam().location));
    // A failed read must release the slot too, or the next file operation would find it taken.
    EXPECT_FALSE(fileSlotInUse());
}

INSTANTIATE_TEST_SUITE_P(Rows, UnreadableCommandFile, ::testing::ValuesIn(unreadableCases));

TEST(CommandLine, WhatIsWrittenIsReadBackAsTheEntry)
{
    // The two halves of the format agree for every entry without a blank.
    const TempFolder folder;
    // Both passes share one folder, so the second write must replace the first file; comparing the
    // whole file proves that just the line and its CR LF are there.
    for (const bool quiet : {false, true}) {
        const CommandLine line = buildCommandLine(profile, "bell.wav", "C:\\SND\\", quiet);
        EXPECT_EQ(line.view(), quiet ? "@copy bell.wav C:\\SND\\t.wav /Q" : "@copy bell.wav C:\\SND\\t.wav");
        ASSERT_EQ(writeCommandFile(profile, line), success);
        EXPECT_EQ(folder.read("t.bat"), std::string(line.view()) + "\r\n");
        PreviousChoice previous;
        ASSERT_EQ(readPreviousChoice(profile, previous), success);
        EXPECT_EQ(previous.view(), "bell.wav");
    }
    // The longest line there can be fits whole.
    const std::string longest(255, 'e');
    // With both names at 255 characters the line is 6 + 255 + 1 + 255 + 5 + 3 = 525 characters.
    // The directory is joined to the target name as it stands, with no separator added.
    const std::string directory(255, 'd');
    EXPECT_EQ(buildCommandLine(profile, longest, directory, true).view(),
              "@copy " + longest + " " + directory + "t.wav /Q");
}

struct CommandCase {
    const char* line;
    CommandProblem problem;
    const char* source;
    const char* target;
    bool quiet;
};

// The switch is exact: "/q" is not taken as quiet but counts as one more word, which makes the
// names ambiguous. In the third row the doubled blank leaves the source empty, and the quiet
// switch is still reported beside the problem.
const CommandCase commandCases[] = {
    {"@copy a.wav tonvale.wav", CommandProblem::none, "a.wav", "tonvale.wav", false},
    {"@copy a.wav C:\\SND\\tonvix.wav /Q", CommandProblem::none, "a.wav", "C:\\SND\\tonvix.wav", true},
    {"@copy  tonvale.wav /Q", CommandProblem::emptySource, "", "", true},
    {"@copy a.wav", CommandProblem::missingTarget, "", "", false},
    {"@copy a.wav ", CommandProblem::missingTarget, "", "", false},
    {"@copy my song.wav tonvale.wav", CommandProblem::ambiguousNames, "", "", false},
    {"@copy a.wav tonvale.wav /q", CommandProblem::ambiguousNames, "", "", false},
    {"copy a.wav tonvale.wav", CommandProblem::notACopyCommand, "", "", false},
    {"", CommandProblem::notACopyCommand, "", "", false},
};

void PrintTo(const CommandCase& row, std::ostream* out) { *out << "line " << row.line; }

class ParsedCommand : public ::testing::TestWithParam<CommandCase> {};

// The fields are compared for refused lines as well, so a parser that left half-split names behind
// along with a problem would fail here.
TEST_P(ParsedCommand, SplitsOnlyWhatIsUnambiguous)
{
    CopyCommand command;
    EXPECT_EQ(parseCommandLine(GetParam().line, command), GetParam().problem);
    EXPECT_EQ(command.source, GetParam().source);
    EXPECT_EQ(command.target, GetParam().target);
    EXPECT_EQ(command.quiet, GetParam().quiet);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParsedCommand, ::testing::ValuesIn(commandCases));

}  // namespace
