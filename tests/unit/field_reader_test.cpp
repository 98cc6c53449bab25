/*
 * Checks how a FieldReader splits a file into fields and which failure numbers it reports. Most
 * cases are rows of a table: the bytes are written to list.dat, the expected fields are read one
 * by one through nextField, and one more read must fail with 62. The readers share a single file
 * slot, so the tests also check that it is free again after the end of the data, a failed open or
 * a close.
 */
#include "field_reader.h"

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <string>
#include <vector>

#include "byte_notation.h"
#include "file_slot.h"
#include "failures.h"
#include "temp_folder.h"

namespace {


// The next field, which must be there.
std::string nextField(FieldReader& reader)
{
    // The view is copied into a string before this local field goes away. A failed read is
    // reported, but the caller still gets whatever the field holds.
    Field field;
    EXPECT_EQ(reader.readField(field), success);
    return std::string(field.view());
}

struct ReaderCase {
    // Written in the notation that bytesOf turns into bytes, as are the expected fields: CR, LF,
    // SP and QT name single bytes, and 255*A repeats one.
    const char* file;                 // the file's bytes
    std::vector<const char*> fields;  // what readField delivers, in order
};

// Every row ends with the data used up: the read after the last field fails
// with 62.
const ReaderCase readerCases[] = {
    {"a.wav, SP b.wav CR LF", {"a.wav", "b.wav"}},
    {"a.wav CR LF CR LF b.wav CR LF", {"a.wav", "", "b.wav"}},
    {"a CR LF SP SP CR LF b CR LF", {"a", "", "b"}},
    {"a.wav LF LF b.wav LF", {"a.wav", "b.wav"}},
    {"LF LF a LF", {"", "a"}},
    {"CR LF a CR LF", {"", "a"}},
    {"a CR CR LF b CR LF", {"a", "", "b"}},
    {"a LF CR b LF", {"a", "b"}},
    {"a CR b CR", {"a", "b"}},
    {"a CR LF LF LF b CR LF", {"a", "b"}},
    {"SP SP lead SP SP , SP SP x TAB , TAB y SP CR LF", {"lead SP SP", "x TAB", "TAB y SP"}},
    {", CR LF", {"", ""}},
    {"a, CR LF", {"a", ""}},
    {"a,,b CR LF", {"a", "", "b"}},
    {"QT q,1 QT SP , SP QT q2 QT x, SP QT q3 QT QT q4 QT CR LF", {"q,1", "q2", "x", "q3", "q4"}},
    {"QT multi CR LF line QT CR LF next CR LF", {"multi CR LF line", "next"}},
    {"QT a QT TAB TAB ,b CR LF", {"a", "b"}},
    {"QT a QT SP x CR LF", {"a", "x"}},
    {"QT a QT b QT c QT CR LF", {"a", "b QT c QT"}},
    {"QT QT CR LF", {""}},
    {"QT a QT", {"a"}},
    {"ab QT c QT d,e CR LF", {"ab QT c QT d", "e"}},
    {"TAB QT tab QT CR LF", {"TAB QT tab QT"}},
    {"e NUL n 0xFF d CR LF", {"e NUL n 0xFF d"}},
    {"", {}},
    {"SP SP SP", {}},
    {"end", {}},
    {"end SUB CR LF", {}},
    {"a CR LF SUB b CR LF", {"a"}},
    {"QT open SP text", {}},
    {"a CR", {"a"}},
    {"255*A CR LF z CR LF", {"255*A", "", "z"}},
    {"255*A ,b CR LF", {"255*A", "", "b"}},
    {"255*A SP SP b CR LF", {"255*A", "b"}},
    {"254*A CR LF b CR LF", {"254*A", "b"}},
    {"300*B CR LF z CR LF", {"255*B", "45*B", "z"}},
    {"QT 260*C QT CR LF z CR LF", {"255*C", "5*C QT", "z"}},
    {"QT 255*A QT CR LF b CR LF", {"255*A"}},
    {"QT 254*A QT CR LF b CR LF", {"254*A", "b"}},
    {"a.wav,b.wav,end,,quiet CR LF", {"a.wav", "b.wav", "end", "", "quiet"}},
    {"a.wav,b.wav,end,,quiet", {"a.wav", "b.wav", "end", ""}},
    {"a LF SP SP LF b LF", {"a", "", "b"}},
    // Block boundaries: the first block holds 128 bytes.
    {"127*x CR LF y CR LF", {"127*x", "y"}},
    {"126*x CR LF", {"126*x"}},
    {"127*x LF LF y LF", {"127*x", "y"}},
    {"126*x CR LF SUB z CR LF", {"126*x"}},
    {"QT 200*q QT CR LF z CR LF", {"200*q", "z"}},
    {"QT 126*q QT SP TAB , z CR LF", {"126*q", "z"}},
    {"100*a CR LF 100*b CR LF 100*c CR LF", {"100*a", "100*b", "100*c"}},
};

// Found by GoogleTest when a row fails, so the message shows the readable notation.
void PrintTo(const ReaderCase& row, std::ostream* out) { *out << "file " << row.file; }

class FieldReaderTable : public ::testing::TestWithParam<ReaderCase> {};

// A field holds at most 255 bytes, and the rest starts the next one: 300*B comes as 255 and 45. A
// field filled to exactly 255 leaves its line end unread, which then gives an empty field. SUB
// ends the data. An unquoted last field without a line end or comma is not delivered, so "end"
// alone gives nothing, while the quoted "a" does arrive.
TEST_P(FieldReaderTable, DeliversFieldsThenDataEnded)
{
    const TempFolder folder;
    const ReaderCase& row = GetParam();
    folder.write("list.dat", bytesOf(row.file));

    FieldReader reader;
    ASSERT_EQ(reader.open("list.dat"), success);
    for (const char* expected : row.fields) {
        EXPECT_EQ(nextField(reader), bytesOf(expected));
    }
    Field extra;
    EXPECT_EQ(reader.readField(extra), failedWith(62)) << "one field too many";
    // A failed read releases the file.
    EXPECT_FALSE(fileSlotInUse());
}

// Makes each row a test of its own, so one failing row does not stop the others.
INSTANTIATE_TEST_SUITE_P(Rows, FieldReaderTable, ::testing::ValuesIn(readerCases));

TEST(FieldReader, OnceTheDataHasEndedEveryReadFails)
{
    const TempFolder folder;
    folder.write("list.dat", "a\r\n");
    FieldReader reader;
    ASSERT_EQ(reader.open("list.dat"), success);
    EXPECT_EQ(nextField(reader), "a");
    Field field;
    EXPECT_EQ(reader.readField(field), failedWith(62));
    EXPECT_FALSE(fileSlotInUse());
    // The failed read has already released the file, so this one gets the number of a reader that
    // was never opened.
    EXPECT_EQ(reader.readField(field), failedWith(52));
}

TEST(FieldReader, OpenAndReadFailuresTellTheirNumbers)
{
    const TempFolder folder;
    folder.write("list.dat", "a\r\n");

    FieldReader missing;
    EXPECT_EQ(missing.open("absent.dat"), failedWith(53));

    FieldReader unnamed;
    EXPECT_EQ(unnamed.open(""), failedWith(64));

    FieldReader closed;
    Field field;
    EXPECT_EQ(closed.readField(field), failedWith(52));

    FieldReader first;
    ASSERT_EQ(first.open("list.dat"), success);
    // first still holds the slot, so even a file that exists cannot be opened a second time.
    FieldReader second;
    EXPECT_EQ(second.open("list.dat"), failedWith(55));
    // The second reader's failure leaves the first one's file alone.
    EXPECT_TRUE(fileSlotInUse());
    EXPECT_EQ(nextField(first), "a");
    EXPECT_EQ(first.close(), success);
    EXPECT_FALSE(fileSlotInUse());
}

TEST(FieldReader, CloseFreesTheSlotAndMayBeRepeated)
{
    const TempFolder folder;
    folder.write("list.dat", "a\r\nb\r\n");
    FieldReader reader;
    ASSERT_EQ(reader.open("list.dat"), success);
    EXPECT_EQ(nextField(reader), "a");
    EXPECT_EQ(reader.close(), success);
    // With nothing left open, close still reports success.
    EXPECT_EQ(reader.close(), success);
    EXPECT_FALSE(fileSlotInUse());

    // Opening again starts from the first byte.
    ASSERT_EQ(reader.open("list.dat"), success);
    EXPECT_EQ(nextField(reader), "a");
    EXPECT_EQ(reader.close(), success);
}

TEST(FieldReader, ADirectoryCannotBeReadAsAFile)
{
    const TempFolder folder;
    std::filesystem::create_directory("folder.dat");
    FieldReader reader;
    // The name exists, so the number differs from the 53 of an absent file, and the failed open
    // must not keep the slot.
    EXPECT_EQ(reader.open("folder.dat"), failedWith(75));
    EXPECT_FALSE(fileSlotInUse());
}

}  // namespace
