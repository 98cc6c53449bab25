#include "platform/companion_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <string>
#include <vector>

#include "temp_folder.h"


namespace {

TEST(Files, AnOpenForReadingMatchesNamesWithoutRegardToCase)
{
    const TempFolder folder;
    folder.write("TONVALE.DAT", "upper");
    platform::File file;
    ASSERT_EQ(platform::openForReading("tonvale.dat", file).number, 0);
    EXPECT_EQ(firstBlock(file), "upper");
    EXPECT_EQ(file.close().number, 0);
    EXPECT_FALSE(file.isOpen());
    // Only a-z fold: a name differing in another byte is another name.
    EXPECT_EQ(platform::openForReading("tonvale_dat", file).number, 53);
}

TEST(Files, AReadFillsWholeBlocksUntilTheEnd)
{
    const TempFolder folder;
    folder.write("data", std::string(200, 'x'));
    platform::File file;
    ASSERT_EQ(platform::openForReading("data", file).number, 0);
    unsigned char buffer[128];
    std::size_t got = 0;
    EXPECT_EQ(platform::readBlock(file, buffer, sizeof buffer, got).number, 0);
    EXPECT_EQ(got, 128U);
    EXPECT_EQ(platform::readBlock(file, buffer, sizeof buffer, got).number, 0);
    EXPECT_EQ(got, 72U);
    std::uint64_t size = 0;
    EXPECT_EQ(platform::sizeOf(file, size).number, 0);
    EXPECT_EQ(size, 200U);
    // A file moved from closes once: the new owner's close is the only one.
    platform::File moved = std::move(file);
    // What a move leaves behind is what this looks at.
    EXPECT_FALSE(file.isOpen());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(moved.close().number, 0);
}

TEST(Files, AMissingFileHasItsOwnNumber)
{
    const TempFolder folder;
    platform::File file;
    EXPECT_EQ(platform::openForReading("absent.dat", file).number, 53);
}

TEST(Files, KindsAndIdentities)
{
    const TempFolder folder;
    folder.write("a.wav", "x");
    std::filesystem::create_directory("sub");
    folder.write("file", "x");
    using Kind = platform::FileKind;
    const struct {
        const char* name;
        Kind kind;
        const char* found;
    } rows[] = {
        {"a.wav", Kind::regular, "a.wav"},
        {"A.WAV", Kind::regular, "a.wav"},
        {"sub", Kind::directory, "sub"},
        {"none.wav", Kind::absent, ""},
        {"none/a.wav", Kind::absent, ""},
        {"file/a.wav", platform::isWindows ? Kind::absent : Kind::unreachable, ""},
    };
    for (const auto& row : rows) {
        Kind kind = Kind::other;
        std::string found;
        EXPECT_EQ(platform::lookUp(row.name, kind, &found).number, 0) << row.name;
        EXPECT_EQ(kind, row.kind) << row.name;
        if (row.kind != Kind::absent && row.kind != Kind::unreachable) {
            EXPECT_EQ(found, row.found) << row.name;
        }
    }
    Kind exact = Kind::other;
    EXPECT_EQ(platform::lookUpExactly("A.WAV", exact).number, 0);
    EXPECT_EQ(exact, platform::isWindows ? Kind::regular : Kind::absent);
    EXPECT_TRUE(platform::sameFile("a.wav", "sub/../a.wav"));
    EXPECT_FALSE(platform::sameFile("a.wav", "sub"));
    EXPECT_FALSE(platform::sameFile("a.wav", "none.wav"));
}

// Windows reaches a device by these names wherever they stand, so a list
// carried there cannot copy such a sound: both systems know them.
TEST(Names, DeviceNamesInEveryFormWindowsTakes)
{
    const struct {
        const char* name;
        bool device;
    } rows[] = {
        {"CON", true},          {"con", true},           {"Prn", true},
        {"aux", true},          {"NUL", true},           {"nul.wav", true},
        {"NUL.tar.gz", true},   {"aux.", true},          {"aux...", true},
        {"aux ", true},         {"aux .wav", true},      {"nul.wav ", true},
        {"nul.wav.", true},     {"nul:", true},          {"COM0", true},
        {"com1.wav", true},     {"COM9", true},          {"lpt0", true},
        {"LPT9.ogg", true},     {"CONIN$", true},        {"conout$.wav", true},
        {"snd\\aux.wav", true}, {"snd/COM1.wav", true},  {"C:nul", true},
        {"..\\x\\con", true},
        {"COM10", false},       {"COM", false},          {"LPT", false},
        {"COMA", false},        {"CONIN", false},        {"conin$x", false},
        {" aux", false},        {"aux_wav", false},      {"auxiliary.wav", false},
        {"nul\\a.wav", false},  {"con/a.wav", false},    {"a.nul", false},
        {"", false},            {".", false},            {"nu l", false},
        {"CONOUT", false},      {"PRN1", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::isDeviceName(row.name), row.device) << '"' << row.name << '"';
    }
}

// A listing gives every name, each with what keeps a program from it:
// plain names here keep nothing from it on either system, and the names
// alone are those a program can spell.
TEST(Names, AListingGivesEveryNameWithItsTrouble)
{
    const TempFolder folder;
    // Windows writes a device's name into the device: only here can a
    // folder hold one, as a folder shared with Windows may.
    for (const char* name : {"a.wav", "B.WAV", "my song.wav", platform::isWindows ? "c" : "aux.wav"}) {
        folder.write(name, "x");
    }
    std::vector<platform::FolderEntry> entries;
    ASSERT_EQ(platform::listFolderEntries(entries).number, 0);
    std::vector<std::pair<std::string, platform::NameTrouble>> found;
    found.reserve(entries.size());
    for (const auto& entry : entries) {
        found.emplace_back(entry.name, entry.trouble);
    }
    std::sort(found.begin(), found.end());
    using Trouble = platform::NameTrouble;
    const std::vector<std::pair<std::string, Trouble>> expected = {
        {"B.WAV", Trouble::none},
        {"a.wav", Trouble::none},
        {platform::isWindows ? "c" : "aux.wav", Trouble::none},
        {"my song.wav", Trouble::none},
    };
    EXPECT_EQ(found, expected);
    std::vector<std::string> names;
    ASSERT_EQ(platform::listFolder(names).number, 0);
    EXPECT_EQ(names.size(), 4U);
}

// A file in the making is known by its name on both systems, as the
// replacement makes it and as Windows' ReplaceFile left it (every rf*.tmp);
// a user's sound named like one in part is not.
TEST(Names, LeftoversAreKnownByTheFormOfTheirNames)
{
    const struct {
        const char* name;
        bool leftover;
    } rows[] = {
        {"~tonvale.wav.1234-0.new", true}, {".tonvale.bat.99-999.new", true},
        {".a.4294967295-999.new", true},   {"~x.y.z.1-2.new", true},
        {"sub/.a.wav.1-0.new", true},      {"sub\\~a.wav.1-0.new", platform::isWindows},
        {"rf1a2b.tmp", true},              {"RF0.TMP", true},
        {"rfFFFF.tmp", true},              {"rf.tmp", true},
        {"rf12345.tmp", true},             {"rfXYZ.TMP", true},
        {"tonvale.wav.1234-0.new", false}, {"~.1234-0.new", false},
        {"~a.wav.1234-.new", false},       {"~a.wav.-0.new", false},
        {"~a.wav.12x4-0.new", false},      {"~a.wav.1234-0.new.wav", false},
        {"~a.wav1234-0.new", false},       {"rf12.tmp.wav", false},
        {"surf1.tmp", false},              {"rf.wav", false},
        {"a.wav", false},                  {"", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::isLeftover(row.name), row.leftover) << '"' << row.name << '"';
    }
    // The form is the one the replacement gives its new files.
    platform::SystemName temporary{};
    for (const char* target : {"tonvale.bat", "sub/t.wav", "a.b"}) {
        for (const unsigned attempt : {0U, 999U}) {
            ASSERT_TRUE(platform::temporaryNameFor(platform::systemName(target), attempt, temporary));
            EXPECT_TRUE(platform::isLeftover(temporary.view())) << temporary.view();
        }
    }
}

// A path within the system's limit fits, one past it does not; the code
// pages only matter where names are read through them.
TEST(Names, PathLimitAndCodePages)
{
    EXPECT_TRUE(platform::pathFits("a.wav"));
    EXPECT_TRUE(platform::pathFits("sub/a.wav"));
    EXPECT_FALSE(platform::pathFits(std::string(platform::isWindows ? 300 : 5000, 'x')));
    EXPECT_FALSE(platform::pathFits(""));
    EXPECT_FALSE(platform::cmdReadsOtherCharacters("a.wav"));
    EXPECT_FALSE(platform::cmdReadsOtherCharacters(""));
    const platform::CodePages pages = platform::codePages();
    // Where the two code pages differ, a byte above ASCII is read otherwise
    // by one of them (1252 and 437, 1252 and 850, ...).
    EXPECT_EQ(platform::cmdReadsOtherCharacters("\xc9.wav"),
              pages.programs != pages.cmd && pages.programs != 0);
    if constexpr (!platform::isWindows) {
        EXPECT_EQ(pages.programs, 0U);
        EXPECT_EQ(pages.cmd, 0U);
    }
}

TEST(Clock, TicksStayWithinADay)
{
    const std::uint32_t ticks = platform::clockTicks();
    EXPECT_LE(ticks, 1573059U);  // a leap second's worth above 1,573,039
}

}  // namespace
