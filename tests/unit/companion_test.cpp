#include "companion.h"
#include "copy_check.h"
#include "command_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failures.h"
#include "field_reader.h"
#include "list_file.h"
#include "temp_folder.h"
#include "platform/platform.h"

namespace {

const VariantProfile profile = {"t.dat", "t.bat", "t.wav", "banner", "quiet", "t"};

// Writes the list as tonlist writes it and reads it back as a run does.
void expectReadBackAsWritten(const std::vector<std::string>& entries, const std::string& directory,
                             bool quiet)
{
    const TempFolder folder;
    folder.write("t.dat", companion::listFileContent(profile, entries, directory, quiet));
    EntryWalk reader;
    ListHeader header;
    ASSERT_EQ(readListHeader(profile, reader, header), success);
    ASSERT_EQ(reader.finish(), success);
    EXPECT_EQ(header.entryCount, static_cast<float>(entries.size()));
    EXPECT_EQ(header.directoryLine.view(), directory);
    EXPECT_EQ(header.optionLine.view(), quiet ? "quiet" : "");
    for (std::size_t position = 1; position <= entries.size(); ++position) {
        Field entry;
        ASSERT_EQ(readEntry(profile, static_cast<float>(position), entry), success);
        EXPECT_EQ(entry.view(), entries[position - 1]);
        // And the line a run writes for it is one toncopy takes, naming it.
        const CopyCheck check = readCommandBytes(
            std::string{buildCommandLine(profile, entry.view(), directory, quiet).view()} +
            std::string{commandformat::lineEnd});
        EXPECT_FALSE(check.refused()) << companion::quoted(entry.view()) << ": " << check.message;
        EXPECT_EQ(check.source, entries[position - 1]);
        EXPECT_EQ(check.target, companion::localName(directory + "t.wav"));
    }
}

// Every name that passes the rules, one for each byte a file name can hold
// and at the longest length allowed, reads back exactly as it was written,
// and so does every directory line.
TEST(ListFileContent, EveryNameTheRulesAcceptReadsBackAsWritten)
{
    std::vector<std::string> accepted;
    std::string directory;
    for (int code = 1; code < 256; ++code) {
        const char byte = static_cast<char>(code);
        const std::string name = std::string("a") + byte + "b.wav";
        if (companion::nameProblem(name) == companion::NameProblem::none) {
            accepted.push_back(name);
        }
        const std::string leading = std::string(1, byte) + "x.wav";
        if (companion::nameProblem(leading) == companion::NameProblem::none) {
            accepted.push_back(leading);
        }
        if (companion::directoryProblem(std::string(1, byte) + "d/") == companion::NameProblem::none) {
            directory += byte;
        }
    }
    accepted.push_back(std::string(245, 'n') + ".wav");
    EXPECT_EQ(companion::nameProblem(accepted.back()), companion::NameProblem::none);
    // Most bytes pass; what is refused is refused for a reason below.
    EXPECT_GT(accepted.size(), 400U);
    for (const bool quiet : {false, true}) {
        expectReadBackAsWritten(accepted, directory.substr(0, 254) + "/", quiet);
        expectReadBackAsWritten(accepted, "", quiet);
    }
}

// Each name is refused on this system for a reason true on it: what the
// list's reader, the read-back, toncopy and (on Windows) cmd cannot take.
TEST(NameRules, RefuseWhatARunOrACopyCannotTake)
{
    using companion::NameProblem;
    constexpr bool windows = platform::isWindows;
    const struct {
        std::string name;
        NameProblem problem;
    } rows[] = {
        {"bell.wav", NameProblem::none},
        {"sounds/bell.wav", windows ? NameProblem::slash : NameProblem::none},
        {"", NameProblem::empty},
        {"my song.wav", NameProblem::blank},
        {"a,b.wav", NameProblem::comma},
        {"\"q.wav", NameProblem::leadingQuote},
        {"q\"x.wav", NameProblem::none},
        {"ctl\x01x.wav", NameProblem::none},
        {"tab\tx.wav", NameProblem::none},
        {"line\r.wav", NameProblem::lineEnd},
        {"line\n.wav", NameProblem::lineEnd},
        {"sub\x1a.wav", NameProblem::endOfData},
        {std::string("zero\0.wav", 9), NameProblem::zeroByte},
        {"a\\b.wav", windows ? NameProblem::none : NameProblem::backslash},
        {"J:x.wav", windows ? NameProblem::none : NameProblem::drive},
        {"50%.wav", windows ? NameProblem::shellSpecial : NameProblem::none},
        {"rock&roll.wav", windows ? NameProblem::shellSpecial : NameProblem::none},
        {"(a).wav", windows ? NameProblem::shellSpecial : NameProblem::none},
        {"hey!.wav", windows ? NameProblem::shellSpecial : NameProblem::none},
        {"/srv/bell.wav", windows ? NameProblem::slash : NameProblem::none},
        {std::string(245, 'n') + ".wav", NameProblem::none},
        {std::string(246, 'n') + ".wav", NameProblem::tooLong},
        {"end", NameProblem::endMarker},
        {"END", NameProblem::none},  // the marker is exact
    };
    for (const auto& row : rows) {
        EXPECT_EQ(companion::nameProblem(row.name), row.problem) << companion::quoted(row.name);
        EXPECT_EQ(companion::nameProblemText(row.problem).empty(), row.problem == NameProblem::none);
    }
    // A directory may be a Unix path where toncopy copies, and as long as a
    // field.
    EXPECT_EQ(companion::directoryProblem("/srv/sounds/"),
              windows ? NameProblem::slash : NameProblem::none);
    EXPECT_EQ(companion::directoryProblem(std::string(255, 'd')), NameProblem::none);
    EXPECT_EQ(companion::directoryProblem(std::string(256, 'd')), NameProblem::tooLong);
    EXPECT_EQ(companion::directoryProblem("My Sounds/"), NameProblem::blank);
}

// A name refused for what toncopy makes of it is refused by toncopy too,
// on the very line a run writes.
TEST(NameRules, WhatToncopyRefusesIsNeverListed)
{
    for (const char* name : {"a\\b.wav", "J:x.wav", "my song.wav"}) {
        const CopyCheck check = readCommandBytes(
            std::string{buildCommandLine(profile, name, "", false).view()} +
            std::string{commandformat::lineEnd});
        if (check.refused() || check.source != name) {
            EXPECT_NE(companion::nameProblem(name), companion::NameProblem::none) << name;
        }
    }
}

// What toncopy makes of a command file's bytes: one line ended by CR LF,
// which a rewrite in place stopped before its cut may leave followed by
// the blanks it was padded with; anything else after it is refused.
TEST(CommandBytes, OneLineEndedByCrLfAndNothingButPaddingAfter)
{
    const std::string line = "@copy a.wav t.wav";
    const struct {
        std::string bytes;
        bool taken;
    } rows[] = {
        {line + "\r\n", true},
        {line + "\r\n" + std::string(40, ' '), true},
        {line + "\r\n" + std::string(60000, ' '), true},
        {line, false},
        {line + "\r\n\r\n", false},
        {line + "\r\n  x", false},
        {line + " \r\n\n", false},
        {line + std::string("\r\n\0", 3), false},
    };
    for (const auto& row : rows) {
        const CopyCheck check = readCommandBytes(row.bytes);
        EXPECT_EQ(!check.refused(), row.taken) << companion::quoted(row.bytes.substr(0, 40)) << ": " << check.message;
        if (row.taken) {
            EXPECT_EQ(check.source, "a.wav");
            EXPECT_EQ(check.target, "t.wav");
        }
    }
}

TEST(SoundNames, EndInASoundExtensionInAnyCase)
{
    for (const char* name : {"a.wav", "B.WAV", "c.Ogg", "d.oga", "e.mp3", "f.FLAC", "g.opus"}) {
        EXPECT_TRUE(companion::isSoundName(name)) << name;
    }
    for (const char* name : {".wav", "a.wave", "a.txt", "wav", "a.wav.bak", "mp3"}) {
        EXPECT_FALSE(companion::isSoundName(name)) << name;
    }
}

}  // namespace
