/*
 * Exercises the two passes over a list file, using small files written into a temporary folder.
 * The count pass, readListHeader, counts the entries up to the end marker and then takes the
 * directory and option lines; the pick pass, readEntry, opens the file afresh and fetches one
 * entry by its position, counted from 1. A successful count pass leaves the file open until the
 * caller closes it, while a failed one and every pick checked here leave the file slot free. Each
 * test makes its TempFolder first, because the profile names the list by a bare relative name.
 */
#include "list_file.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "byte_notation.h"
#include "file_slot.h"
#include "failures.h"
#include "temp_folder.h"

namespace {

const VariantProfile profile = {"t.dat", "t.bat", "t.wav", "banner", "quiet", "t"};

struct HeaderCase {
    const char* file;
    float count;
    const char* directory;
    const char* option;
};

// Leading spaces and enclosing quotes do not hide the end marker, but a trailing space does, so
// "end SP" counts as an entry. In the over-long row, "a,b" gives two of the four entries and the
// 300 characters give the other two.
const HeaderCase headerCases[] = {
    {"a.wav CR LF b.wav CR LF c.wav CR LF end CR LF C:\\SND\\ CR LF quiet CR LF", 3, "C:\\SND\\", "quiet"},
    {"end CR LF CR LF CR LF", 0, "", ""},
    {"a CR LF end CR LF d/ CR LF x CR LF", 1, "d/", "x"},
    // Only the exact three lower-case letters end the entries.
    {"End CR LF END CR LF end SP CR LF end CR LF CR LF CR LF", 3, "", ""},
    {"SP SP SP end CR LF d CR LF o CR LF", 0, "d", "o"},
    {"QT end QT CR LF d CR LF o CR LF", 0, "d", "o"},
    // A blank line among the entries is an entry.
    {"a CR LF CR LF b CR LF end CR LF CR LF CR LF", 3, "", ""},
    {"a.wav,b.wav,end,,quiet CR LF", 2, "", "quiet"},
    // An over-long name counts as several entries; a comma splits one.
    {"300*n CR LF a,b CR LF end CR LF CR LF CR LF", 4, "", ""},
    // Nothing after the option line is read, not even a broken field.
    {"a CR LF end CR LF d CR LF o CR LF end CR LF QT never", 1, "d", "o"},
};

void PrintTo(const HeaderCase& row, std::ostream* out) { *out << "list " << row.file; }

class CountPass : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CountPass, CountsEntriesAndReadsBothLines)
{
    const TempFolder folder;
    const HeaderCase& row = GetParam();
    folder.write("t.dat", bytesOf(row.file));
    EntryWalk reader;
    ListHeader header;
    // Fatal on failure, since the header's fields are only worth comparing after a successful
    // read.
    ASSERT_EQ(readListHeader(profile, reader, header), success);
    EXPECT_EQ(header.entryCount, row.count);
    EXPECT_EQ(std::string(header.directoryLine.view()), bytesOf(row.directory));
    EXPECT_EQ(std::string(header.optionLine.view()), bytesOf(row.option));
    // The list file stays open for the banner decision.
    EXPECT_TRUE(fileSlotInUse());
    EXPECT_EQ(reader.close(), success);
}

INSTANTIATE_TEST_SUITE_P(Rows, CountPass, ::testing::ValuesIn(headerCases));

struct BrokenListCase {
    const char* file;
    ErrorLocation location;
};

// The last field needs its line end too: "quiet" at the very end of the data fails, though the
// same row with CR LF passes above. SUB ends the data, so the marker behind it is never reached.
const BrokenListCase brokenListCases[] = {
    {"a CR LF b CR LF", ErrorLocation::listReadEntries},
    {"a CR LF End CR LF x CR LF y CR LF", ErrorLocation::listReadEntries},
    {"a CR LF end CR LF", ErrorLocation::listReadDirectory},
    {"a CR LF end CR LF d CR LF", ErrorLocation::listReadOption},
    {"a CR LF end CR LF d CR LF quiet", ErrorLocation::listReadOption},
    {"a.wav,b.wav,end,,quiet", ErrorLocation::listReadOption},
    {"a CR LF SUB end CR LF d CR LF o CR LF", ErrorLocation::listReadEntries},
};

void PrintTo(const BrokenListCase& row, std::ostream* out) { *out << "list " << row.file; }

class BrokenList : public ::testing::TestWithParam<BrokenListCase> {};

TEST_P(BrokenList, StopsWithDataEndedWhereTheFieldIsMissing)
{
    const TempFolder folder;
    folder.write("t.dat", bytesOf(GetParam().file));
    EntryWalk reader;
    ListHeader header;
    // No close is made here: the failed read must have released the file itself.
    EXPECT_EQ(readListHeader(profile, reader, header), stopAt(62, GetParam().location));
    EXPECT_FALSE(fileSlotInUse());
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokenList, ::testing::ValuesIn(brokenListCases));

TEST(CountPass, NoListFileStopsAtTheOpen)
{
    const TempFolder folder;
    EntryWalk reader;
    ListHeader header;
    EXPECT_EQ(readListHeader(profile, reader, header), stopAt(53, ErrorLocation::listOpen));
}

// The entry at a position, which must be there.
std::string entryAt(float position)
{
    Field entry;
    // A fatal assertion cannot be used in a function that returns a value, so a failed read is
    // recorded and the test goes on.
    EXPECT_EQ(readEntry(profile, position, entry), success);
    return std::string(entry.view());
}

StepResult pickFailure(float position)
{
    Field entry;
    const StepResult failure = readEntry(profile, position, entry);
    EXPECT_EQ(entry.view(), "") << "a failed pick pass delivers nothing";
    EXPECT_FALSE(fileSlotInUse());
    return failure;
}

TEST(PickPass, TakesTheEntryAtThePositionFromTheStart)
{
    const TempFolder folder;
    // The blank line holds position 2, and the quotes keep "c,d" whole as position 3.
    folder.write("t.dat", "a.wav\r\n\r\n\"c,d\"\r\nend\r\n\r\n\r\n");
    EXPECT_EQ(entryAt(1), "a.wav");
    EXPECT_EQ(entryAt(2), "");
    EXPECT_EQ(entryAt(3), "c,d");
    EXPECT_FALSE(fileSlotInUse());
}

TEST(PickPass, ReadsTheFileAsItStandsNowAndStopsOnItsOwnPlaces)
{
    const TempFolder folder;
    folder.write("t.dat", "x\r\ny\r\n");
    EXPECT_EQ(entryAt(2), "y");

    // Position 2 existed a moment ago; now the data ends after one entry, which gives 62.
    folder.write("t.dat", "x\r\n");
    EXPECT_EQ(pickFailure(2), stopAt(62, ErrorLocation::pickRead));

    EXPECT_EQ(std::remove("t.dat"), 0);
    EXPECT_EQ(pickFailure(1), stopAt(53, ErrorLocation::pickOpen));
}

TEST(PickPass, NeverTakesTheEndMarkerOrWhatFollowsIt)
{
    // A list cut short since the count pass: the drawn position lies at or
    // after the end marker, among lines that are no sounds.
    const TempFolder folder;
    folder.write("t.dat", "a.wav\r\nend\r\nC:\\SND\\\r\nquiet\r\n");
    EXPECT_EQ(entryAt(1), "a.wav");
    // Position 2 is the marker itself, 3 the directory line and 4 the option line; each reports
    // 62, as if the data had ended.
    for (const float position : {2.0F, 3.0F, 4.0F}) {
        EXPECT_EQ(pickFailure(position), stopAt(62, ErrorLocation::pickRead)) << position;
    }
}

}  // namespace
