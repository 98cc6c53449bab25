#include "companions/companion.h"
#include "companions/copy_check.h"
#include "command_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "failures.h"
#include "field_reader.h"
#include "list_file.h"
#include "temp_folder.h"
#include "platform/companion_platform.h"

namespace {

// The stem's room in the longest name of a copy, beside "-9.wav".
constexpr std::size_t longestUsableNameStem()
{
    return companion::longestUsableName - 6;
}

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
    ASSERT_EQ(reader.close(), success);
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
        EXPECT_FALSE(check.refused()) << companion::quoted(entry.view()) << ": " << copyProblemText(check);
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
// A name no program can open is told why, in words of this system; a name
// without trouble has none.
TEST(NameRules, EveryNameTroubleHasItsWords)
{
    using Trouble = platform::NameTrouble;
    EXPECT_TRUE(companion::nameTroubleText(Trouble::none).empty());
    for (const Trouble trouble : {Trouble::notSpelled, Trouble::refusedCharacter,
                                  Trouble::trailingDotOrBlank, Trouble::device}) {
        SCOPED_TRACE(static_cast<int>(trouble));
        EXPECT_FALSE(companion::nameTroubleText(trouble).empty());
    }
    EXPECT_NE(companion::nameTroubleText(Trouble::device).find("device"), std::string::npos);
}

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
        EXPECT_EQ(!check.refused(), row.taken) << companion::quoted(row.bytes.substr(0, 40)) << ": " << copyProblemText(check);
        if (row.taken) {
            EXPECT_EQ(check.source, "a.wav");
            EXPECT_EQ(check.target, "t.wav");
        }
    }
}

// The name of a copy, made from its source's by the table of what a name
// cannot hold: the same at every run, usable by the run, the copy and (on
// Windows) cmd, and as long as the previous choice holds.
TEST(NameRules, ACopysNameIsMadeUsableFromItsSourcesName)
{
    const bool windows = platform::isWindows;
    const struct {
        std::string name;
        std::string suffix;
        std::string copy;
    } rows[] = {
        {"harp.flac", "", "harp.wav"},
        {"harp.flac", "-16bit", "harp-16bit.wav"},
        {"Don't Stop Me Now.mp3", "", "Don't_Stop_Me_Now.wav"},
        {"Caf\xc3\xa9 Intro.mp3", "", "Caf\xc3\xa9_Intro.wav"},
        {"Rain Sounds.flac", "-2", "Rain_Sounds-2.wav"},
        {"a,b.ogg", "", "a_b.wav"},
        {"\"quoted\".flac", "", windows ? "_quoted_.wav" : "_quoted\".wav"},
        {"bell\x07.flac", "", "bell_.wav"},
        {"tab\there.mp3", "", "tab_here.wav"},
        {std::string("zero\0.mp3", 9), "", "zero_.wav"},
        {"sub\x1a.wav", "", "sub_.wav"},
        {"a\\b.flac", "", "a_b.wav"},
        {"J:x.flac", "", "J_x.wav"},
        {"50%.flac", "", windows ? "50_.wav" : "50%.wav"},
        {"rock&roll (live).mp3", "", windows ? "rock_roll__live_.wav" : "rock&roll_(live).wav"},
        {".hidden", "", ".hidden.wav"},
        {"end", "", "end.wav"},
        {"noextension", "", "noextension.wav"},
        {std::string(300, 'n') + ".flac", "-9", std::string(longestUsableNameStem(), 'n') + "-9.wav"},
        // Cut at a whole character, never inside one.
        {std::string(233, 'n') + "\xc3\xa9\xc3\xa9.flac", "-2", std::string(233, 'n') + "-2.wav"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(companion::quoted(row.name));
        const std::string copy = companion::usableName(row.name, row.suffix);
        EXPECT_EQ(copy, row.copy);
        EXPECT_EQ(companion::nameProblem(copy), companion::NameProblem::none);
        EXPECT_LE(copy.size(), companion::longestUsableName);
        EXPECT_EQ(companion::usableName(row.name, row.suffix), copy);
    }
}

// Names shown as the list holds them: UTF-8 as UTF-8, and only what a
// terminal would misread escaped.
// The copy a command made by hand would write is never its source, which
// the converter would write over as it reads it.
TEST(NameRules, TheFirstCopyNameIsNeverTheSourcesOwn)
{
    const struct {
        const char* source;
        const char* copy;
    } rows[] = {
        {"song.m4a", "song.wav"},
        {"my song.wav", "my_song.wav"},
        {"a.wav", "a-16bit.wav"},
        {"Rain.WAV", "Rain-16bit.wav"},  // one name to a run, which takes a-z in any case
        {"voice", "voice.wav"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(companion::firstCopyName(row.source), row.copy) << row.source;
    }
}

// A build without libsndfile sends the user to a tonlist that converts: on
// Linux one built with the library, named with its package, not the Linux
// build that the Windows programs are sent to.
TEST(ConvertingTonlist, IsOneThatThisSystemCanHave)
{
    const std::string_view where = companion::convertingTonlist();
    if (platform::isWindows) {
        EXPECT_EQ(where, "tonlist --convert on Linux");
    } else {
        EXPECT_NE(where.find("libsndfile1-dev"), std::string_view::npos) << where;
        EXPECT_EQ(where.find("on Linux"), std::string_view::npos) << where;
    }
}

TEST(ShownNames, AreUtf8WhereTheirBytesAreAndEscapeWhatATerminalMisreads)
{
    const struct {
        std::string bytes;
        std::string quoted;
        std::string shown;
    } rows[] = {
        {"plain.wav", "\"plain.wav\"", "plain.wav"},
        {"Caf\xc3\xa9 Intro.mp3", "\"Caf\xc3\xa9 Intro.mp3\"", "Caf\xc3\xa9 Intro.mp3"},
        {"\xe9\x9f\xb3\xe6\xa5\xbd.wav", "\"\xe9\x9f\xb3\xe6\xa5\xbd.wav\"", "\xe9\x9f\xb3\xe6\xa5\xbd.wav"},
        {"\xf0\x9f\x8e\xb5.wav", "\"\xf0\x9f\x8e\xb5.wav\"", "\xf0\x9f\x8e\xb5.wav"},
        {"q\"x\\y", "\"q\\\"x\\\\y\"", "q\"x\\y"},
        {" pad ", "\" pad \"", " pad "},
        {"bell\x07", "\"bell\\x07\"", "bell\\x07"},
        {"tab\there", "\"tab\\x09here\"", "tab\\x09here"},
        {"del\x7f", "\"del\\x7f\"", "del\\x7f"},
        {"esc\x1b[2J", "\"esc\\x1b[2J\"", "esc\\x1b[2J"},
        // Latin-1, not UTF-8: each byte escaped.
        {"Caf\xe9", "\"Caf\\xe9\"", "Caf\\xe9"},
        // Overlong, a surrogate, past U+10FFFF, cut short.
        {"\xc0\xaf", "\"\\xc0\\xaf\"", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\"", "\\xf4\\x90\\x80\\x80"},
        {"ab\xc3", "\"ab\\xc3\"", "ab\\xc3"},
        // C1 controls, and what turns the text's direction or hides.
        {"c1\xc2\x9b", "\"c1\\xc2\\x9b\"", "c1\\xc2\\x9b"},
        {"rtl\xe2\x80\xaetxt", "\"rtl\\xe2\\x80\\xaetxt\"", "rtl\\xe2\\x80\\xaetxt"},
        {"zw\xe2\x80\x8bj", "\"zw\\xe2\\x80\\x8bj\"", "zw\\xe2\\x80\\x8bj"},
        {"bom\xef\xbb\xbf", "\"bom\\xef\\xbb\\xbf\"", "bom\\xef\\xbb\\xbf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.quoted);
        EXPECT_EQ(companion::quoted(row.bytes), row.quoted);
        EXPECT_EQ(companion::shown(row.bytes), row.shown);
    }
}

TEST(SoundNames, EndInASoundExtensionInAnyCase)
{
    for (const char* name : {"a.wav", "B.WAV", "c.Ogg", "d.oga", "e.mp3", "f.FLAC", "g.opus", "h.m4a",
                             "i.WMA", "j.aac", "k.wv", "l.mka"}) {
        EXPECT_TRUE(companion::isSoundName(name)) << name;
    }
    for (const char* name : {".wav", "a.wave", "a.txt", "wav", "a.wav.bak", "mp3", "a.m4a.part", ".m4a"}) {
        EXPECT_FALSE(companion::isSoundName(name)) << name;
    }
}

}  // namespace

namespace {

// A check refused for `problem`, with the facts its words are made of.
CopyCheck refusedFor(CopyProblem problem, CopySubject subject, std::string name,
                     platform::FileKind kind = platform::FileKind::absent, std::string found = {})
{
    CopyCheck check;
    check.problem = problem;
    check.facts.subject = subject;
    check.facts.name = std::move(name);
    check.facts.kind = kind;
    check.facts.found = std::move(found);
    return check;
}

}  // namespace

// What lies at the source and at the target, and what toncopy does with
// it: a change of what it refuses is a change of this table.
TEST(CopyDecisions, EachKindOfFileAtTheSourceAndTheTarget)
{
    using platform::FileKind;
    const struct {
        FileKind kind;
        CopyProblem source;
        CopyProblem target;
    } rows[] = {
        {FileKind::absent, CopyProblem::sourceMissing, CopyProblem::none},
        {FileKind::regular, CopyProblem::none, CopyProblem::none},
        {FileKind::directory, CopyProblem::sourceDirectory, CopyProblem::targetDirectory},
        {FileKind::pipe, CopyProblem::sourceNotRegular, CopyProblem::targetNotRegular},
        {FileKind::device, CopyProblem::sourceNotRegular, CopyProblem::targetNotRegular},
        {FileKind::nullDevice, CopyProblem::sourceNotRegular, CopyProblem::targetNotRegular},
        {FileKind::fullDevice, CopyProblem::sourceNotRegular, CopyProblem::targetNotRegular},
        {FileKind::other, CopyProblem::sourceNotRegular, CopyProblem::targetNotRegular},
        // The replacement finds out what it cannot reach, naming the call.
        {FileKind::unreachable, CopyProblem::sourceUnreachable, CopyProblem::none},
        {FileKind::refusedLink, CopyProblem::sourceUnreadable, CopyProblem::targetUnwritable},
        {FileKind::refusedPipe, CopyProblem::sourceNotRegular, CopyProblem::targetUnwritable},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(sourceKindProblem(row.kind), row.source) << static_cast<int>(row.kind);
        EXPECT_EQ(targetKindProblem(row.kind), row.target) << static_cast<int>(row.kind);
    }
}

// A replacement that would fail: a write lock is told before anything the
// folder says, and only a target that is not there yet is refused for its
// folder.
TEST(CopyDecisions, AReplacementThatWouldFail)
{
    using platform::NewFileProblem;
    using platform::WriteLock;
    const struct {
        bool exists;
        WriteLock lock;
        NewFileProblem newFile;
        CopyProblem problem;
        CopySubject subject;
    } rows[] = {
        {true, WriteLock::immutable, NewFileProblem::none, CopyProblem::targetUnwritable, CopySubject::target},
        {false, WriteLock::appendOnly, NewFileProblem::noFolder, CopyProblem::targetUnwritable,
         CopySubject::target},
        {false, WriteLock::none, NewFileProblem::noFolder, CopyProblem::targetFolderMissing, CopySubject::target},
        {false, WriteLock::none, NewFileProblem::noPermission, CopyProblem::targetFolderRefuses,
         CopySubject::targetFolder},
        {true, WriteLock::none, NewFileProblem::noPermission, CopyProblem::targetUnwritable, CopySubject::target},
        {true, WriteLock::none, NewFileProblem::noFolder, CopyProblem::targetUnwritable, CopySubject::target},
        {false, WriteLock::none, NewFileProblem::noRoom, CopyProblem::targetUnwritable, CopySubject::target},
    };
    for (const auto& row : rows) {
        ReplacementPlan plan;
        plan.target.exists = row.exists;
        plan.target.writeLock = row.lock;
        plan.newFile = row.newFile;
        const auto [problem, subject] = replacementProblem(plan);
        EXPECT_EQ(problem, row.problem) << row.exists << static_cast<int>(row.newFile);
        EXPECT_EQ(subject, row.subject) << row.exists << static_cast<int>(row.newFile);
    }
}

// The words of the refusals that share a problem are told apart by their
// facts alone.
TEST(CopyDecisions, TheWordsOfEachRefusalFromItsFacts)
{
    using platform::FileKind;
    CopyCheck locked = refusedFor(CopyProblem::targetUnwritable, CopySubject::target, "t.wav",
                                  FileKind::regular);
    locked.facts.writeLock = platform::WriteLock::immutable;
    CopyCheck failed = refusedFor(CopyProblem::targetUnwritable, CopySubject::target, "t.wav",
                                  FileKind::regular, "real.wav");
    failed.facts.failure = platform::statusFor(EACCES);
    CopyCheck missingFolder = refusedFor(CopyProblem::targetFolderMissing, CopySubject::targetFolder,
                                         "OUT", FileKind::absent);
    missingFolder.facts.spelled = "out";
    CopyCheck itself = refusedFor(CopyProblem::targetIsProgramFile, CopySubject::target, "t.wav",
                                  FileKind::regular, "sub/x.bat");
    itself.facts.commandFileItself = true;
    CopyCheck first = refusedFor(CopyProblem::sourceMissing, CopySubject::source, "none");
    first.facts.placeholderOf = &tonvixProfile;
    const struct {
        CopyCheck check;
        std::string_view starts;  // the words start so
        std::string_view holds;   // and hold this
    } rows[] = {
        {refusedFor(CopyProblem::targetUnwritable, CopySubject::target, "t.wav", FileKind::refusedPipe),
         "the target \"t.wav\" is ", ""},
        {refusedFor(CopyProblem::targetUnwritable, CopySubject::targetFolder, "sub", FileKind::refusedLink),
         "the target's folder \"sub\" ", companion::refusedLinkText()},
        {locked, "the target \"t.wav\" ", companion::writeLockText(platform::WriteLock::immutable)},
        {failed, "the target \"t.wav\" cannot be written: ", ""},
        {missingFolder, "the target's folder \"OUT\" does not exist (there is \"out\"", ""},
        {refusedFor(CopyProblem::targetFolderMissing, CopySubject::target, "t.wav", FileKind::absent, "no/x.wav"),
         "the target \"t.wav\" leads to \"no/x.wav\", in a folder that does not exist", ""},
        {refusedFor(CopyProblem::targetIsProgramFile, CopySubject::target, "t.wav", FileKind::regular,
                    "tonvix.dat"),
         "the target \"t.wav\" is, or leads to, the list file \"tonvix.dat\"", ""},
        {itself, "the target \"t.wav\" is, or leads to, the command file it was read from \"sub/x.bat\"", ""},
        {refusedFor(CopyProblem::sourceMissing, CopySubject::source, "none"),
         "the source \"none\" does not exist", ""},
        {first, "the source \"none\" does not exist: ", "run tonvix first"},
        {refusedFor(CopyProblem::sameFile, CopySubject::source, "a.wav", FileKind::regular, "t.wav"),
         "source \"a.wav\" and target \"t.wav\" are the same file", ""},
        {refusedFor(CopyProblem::drive, CopySubject::line, "J:x.wav"), "the name \"J:x.wav\" starts with a drive (J:)",
         ""},
    };
    for (const auto& row : rows) {
        const std::string words = copyProblemText(row.check);
        EXPECT_EQ(words.substr(0, row.starts.size()), row.starts) << words;
        EXPECT_NE(words.find(row.holds), std::string::npos) << words;
    }
    // The plain "does not exist" is all there is to a missing source that
    // is no placeholder.
    EXPECT_EQ(copyProblemText(refusedFor(CopyProblem::sourceMissing, CopySubject::source, "none")),
              "the source \"none\" does not exist");
    EXPECT_EQ(copyProblemText(CopyCheck{}), "");
}
