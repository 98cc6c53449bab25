#include "companions/toncheck.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "sound_fixtures.h"
#include "companions/sound_head.h"
#include "variants/variant_profile.h"

namespace {

using toncheck::EntryWarning;
using toncheck::EntryWarningSet;
using toncheck::ListWarning;

EntryWarningSet kinds(std::initializer_list<EntryWarning> warnings)
{
    EntryWarningSet set;
    for (const EntryWarning warning : warnings) {
        set.set(static_cast<std::size_t>(warning));
    }
    return set;
}

// What cmd's code page and path limit make of a name depends on the system
// it runs on; the rest of a name's warnings are the same everywhere.
EntryWarningSet portable(EntryWarningSet set)
{
    set.reset(static_cast<std::size_t>(EntryWarning::otherCharacters));
    set.reset(static_cast<std::size_t>(EntryWarning::pastPathLimit));
    return set;
}

// A name's warnings, row by row: each trap is told on its own, a blank at
// the end is not one in the name, and the lengths at which the read-back
// and the field give out are told at their edges.
TEST(TonCheckVerdicts, ANamesWarningsAreEachItsOwn)
{
    const std::string readBackEdge(PreviousChoice::capacity, 'a');
    const std::string fieldEdge(Field::capacity, 'a');
    struct Row {
        const char* what;
        std::string entry;
        EntryWarningSet expected;
    };
    const Row rows[] = {
        {"a plain name", "bell.wav", {}},
        {"a folder part with \\", "sounds\\bell.wav", {}},
        {"empty", "", kinds({EntryWarning::empty})},
        {"a blank inside", "door bell.wav", kinds({EntryWarning::blanksOrCommas})},
        {"a comma", "door,bell.wav", kinds({EntryWarning::blanksOrCommas})},
        {"a blank at the end only", "bell.wav  ", kinds({EntryWarning::trailingBlanks})},
        {"blanks inside and at the end", "door bell.wav ",
         kinds({EntryWarning::blanksOrCommas, EntryWarning::trailingBlanks})},
        {"a quotation mark", "\"bell\".wav", kinds({EntryWarning::oddBytes})},
        {"a control byte", "bell\t.wav", kinds({EntryWarning::oddBytes})},
        {"one of cmd's specials", "rock&roll.wav", kinds({EntryWarning::shellSpecial})},
        {"a / alone", "sounds/bell.wav", kinds({EntryWarning::slash})},
        // cmd's syntax is told before its switch.
        {"a / and a special", "a/b+c.wav", kinds({EntryWarning::shellSpecial})},
        {"a device, whatever its extension", "con.wav", kinds({EntryWarning::device})},
        {"a device's name inside another", "icon.wav", {}},
        {"as long as the read-back holds", readBackEdge, {}},
        {"a byte past the read-back", readBackEdge + "a", kinds({EntryWarning::tooLongToReadBack})},
        {"as long as a field holds", fieldEdge,
         kinds({EntryWarning::tooLongToReadBack, EntryWarning::longest})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(portable(toncheck::nameWarnings(row.entry)), row.expected);
    }
}

// What a sound holds: a sound the player refuses is silent, and only then
// is it asked whether anything here converts it; one that plays is told
// when it plays for longer than a login.
TEST(TonCheckVerdicts, ASoundsWarningsFollowWhatThePlayerTakes)
{
    // 16-bit PCM WAV, mono.
    const auto wav = [](std::uint64_t seconds, std::uint32_t rate = 8000) {
        HandWav hand;
        hand.channels = 1;
        hand.rate = rate;
        hand.dataBytes = seconds * rate * 2;
        const std::string bytes = hand.bytes();
        return readSoundFormat(std::string_view{bytes}.substr(0, soundHeadSize), bytes.size());
    };
    SoundFormat music;
    music.kind = SoundKind::ffmpegOnly;
    music.ffmpegFormat = FfmpegFormat::mp4Aac;
    const double longest = companion::longestLoginSound;
    const auto past = static_cast<std::uint64_t>(longest) + 1;
    struct Row {
        const char* what;
        SoundFormat format;
        bool ffmpeg;
        EntryWarningSet expected;
    };
    const Row rows[] = {
        {"16-bit PCM of a few seconds", wav(2), false, {}},
        {"16-bit PCM past a login's length", wav(past), false, kinds({EntryWarning::long_})},
        // Silent says all: its length is not told besides.
        {"a rate no player takes, past a login's length", wav(past, lowestRate / 2), false,
         kinds({EntryWarning::silent})},
        {"music only ffmpeg decodes, ffmpeg here", music, true, kinds({EntryWarning::silent})},
        {"music only ffmpeg decodes, no ffmpeg", music, false,
         kinds({EntryWarning::silent, EntryWarning::needFfmpeg})},
        {"no sound at all", SoundFormat{}, true,
         kinds({EntryWarning::silent, EntryWarning::unconvertible})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const Player player : {Player::eventSounds, Player::playSound}) {
            EXPECT_EQ(toncheck::soundWarnings(row.format, player, row.ffmpeg), row.expected);
        }
    }
}

// Every kind has words of its own, naming its entries, and only those that
// fail a login (a silent one, an unreadable one) fail the check; a kind
// without its case would borrow another's words.
TEST(TonCheckVerdicts, EveryEntryWarningHasWordsOfItsOwn)
{
    toncheck::EntryWarnings warnings;
    for (std::size_t kind = 0; kind < toncheck::entryWarningKinds; ++kind) {
        warnings.add(static_cast<EntryWarning>(kind), 7, "first");
    }
    const toncheck::CheckedFolder place;
    std::set<std::string> seen;
    for (std::size_t kind = 0; kind < toncheck::entryWarningKinds; ++kind) {
        const auto warning = static_cast<EntryWarning>(kind);
        SCOPED_TRACE(kind);
        const toncheck::Told told =
            toncheck::entryWarningText(warning, warnings[warning], "tonvale.bat", place);
        EXPECT_EQ(told.text.rfind("entry 7: ", 0), 0U) << told.text;
        EXPECT_TRUE(seen.insert(told.text).second) << told.text;
        const bool fails = warning == EntryWarning::silent || warning == EntryWarning::unreadable;
        EXPECT_EQ(told.how == toncheck::Telling::fault, fails);
    }
}

toncheck::ListWarningSet listKinds(std::initializer_list<ListWarning> warnings)
{
    toncheck::ListWarningSet set;
    for (const ListWarning warning : warnings) {
        set.set(static_cast<std::size_t>(warning));
    }
    return set;
}

// The list's own warnings at their edges: the short list as the run counts
// it, the count's limit, empty lines lost only where LF alone ends them,
// each trap of the directory line on its own, and an option line meant as
// the keyword but not it.
TEST(TonCheckVerdicts, TheListsWarningsAtTheirEdges)
{
    toncheck::RawBytes plain;
    toncheck::RawBytes lineFeeds;
    lineFeeds.bareLineFeeds = true;
    toncheck::RawBytes emptyLines;
    emptyLines.emptyLines = true;
    toncheck::RawBytes both = lineFeeds;
    both.emptyLines = true;
    toncheck::RawBytes substitute;
    substitute.haveSubstitute = true;
    const std::string fullDirectory = std::string(Field::capacity - 1, 'a') + "\\";
    // Where cmd runs the command, a quiet run's /Q is told; where a drive
    // means nothing, the drive is.
    const auto onWindows = [](toncheck::ListWarningSet set, ListWarning kind) {
        set.set(static_cast<std::size_t>(kind), platform::isWindows);
        return set;
    };
    const auto notOnWindows = [](toncheck::ListWarningSet set, ListWarning kind) {
        set.set(static_cast<std::size_t>(kind), !platform::isWindows);
        return set;
    };
    struct Row {
        const char* what;
        float entries;
        std::string directory;
        std::string option;
        toncheck::RawBytes raw;
        toncheck::ListWarningSet expected;
    };
    const Row rows[] = {
        {"no entry", 0, "", "", plain, listKinds({ListWarning::shortList})},
        {"one entry", 1, "", "", plain, listKinds({ListWarning::shortList})},
        {"two entries", 2, "", "", plain, {}},
        {"just below the count's limit", toncheck::nearCountLimit - 1, "", "", plain, {}},
        {"at the count's limit", toncheck::nearCountLimit, "", "", plain,
         listKinds({ListWarning::nearCountLimit})},
        {"LF line ends, no empty line", 2, "", "", lineFeeds, {}},
        {"empty lines, CR LF line ends", 2, "", "", emptyLines, {}},
        {"empty lines with LF line ends", 2, "", "", both,
         listKinds({ListWarning::lineFeedsAndEmptyLines})},
        {"a Ctrl+Z", 2, "", "", substitute, listKinds({ListWarning::substitute})},
        {"a folder ended by \\", 2, "sounds\\", "", plain, {}},
        {"a drive's root", 2, "D:", "", plain,
         notOnWindows({}, ListWarning::directoryDrive)},
        {"no separator at the end", 2, "sounds", "", plain,
         listKinds({ListWarning::directoryUnended})},
        {"a blank and a /", 2, "my sounds/", "", plain,
         listKinds({ListWarning::directoryBlank, ListWarning::directorySlash})},
        {"one of cmd's specials", 2, "rock&roll\\", "", plain,
         listKinds({ListWarning::directoryCmdSpecial})},
        {"a target that is a device", 2, "con.", "", plain,
         listKinds({ListWarning::directoryUnended, ListWarning::directoryMakesDevice})},
        {"as long as a field holds", 2, fullDirectory, "", plain,
         listKinds({ListWarning::directoryFull})},
        {"quiet", 2, "", "quiet", plain, onWindows({}, ListWarning::quietSwitch)},
        {"quiet in capitals", 2, "", "QUIET", plain, listKinds({ListWarning::optionNearlyQuiet})},
        {"quiet with blanks", 2, "", " qui et", plain, listKinds({ListWarning::optionNearlyQuiet})},
        {"another word", 2, "", "quietly", plain, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ListHeader header;
        header.entryCount = row.entries;
        header.directoryLine.append(row.directory);
        header.optionLine.append(row.option);
        toncheck::ListWarningSet found =
            toncheck::listWarnings(toncheck::listFactsOf(tonvaleProfile, header, row.raw));
        // What cmd's code page and path limit make of the line depends on
        // the system it runs on.
        found.reset(static_cast<std::size_t>(ListWarning::directoryOtherCharacters));
        found.reset(static_cast<std::size_t>(ListWarning::directoryPastPathLimit));
        EXPECT_EQ(found, row.expected);
    }
}

// Why a run stops at the list: another user's file only where the run
// opens it, the system's failure before what the bytes show, and a Ctrl+Z
// before the field that goes missing behind it.
TEST(TonCheckVerdicts, WhyARunStopsAtTheList)
{
    using platform::FileKind;
    using toncheck::ListStop;
    struct Row {
        const char* what;
        FileKind kind;
        ErrorLocation location;
        int number;
        bool substitute;
        ListStop expected;
    };
    const Row rows[] = {
        {"another user's link, at the open", FileKind::refusedLink, ErrorLocation::listOpen,
         ErrorNumber::accessRefused, false, ListStop::refused},
        {"another user's pipe, at the open", FileKind::refusedPipe, ErrorLocation::listOpen,
         ErrorNumber::accessRefused, false, ListStop::refused},
        {"a plain file the open refuses", FileKind::regular, ErrorLocation::listOpen,
         ErrorNumber::accessRefused, false, ListStop::unreadable},
        {"a failing read, a Ctrl+Z in the bytes", FileKind::regular,
         ErrorLocation::listReadEntries, ErrorNumber::accessRefused, true, ListStop::unreadable},
        {"no end marker", FileKind::regular, ErrorLocation::listReadEntries,
         ErrorNumber::dataEnded, false, ListStop::noEndMarker},
        {"no end marker, read through a link", FileKind::refusedLink,
         ErrorLocation::listReadEntries, ErrorNumber::dataEnded, false, ListStop::noEndMarker},
        {"a Ctrl+Z before the end marker", FileKind::regular, ErrorLocation::listReadEntries,
         ErrorNumber::dataEnded, true, ListStop::substitute},
        {"a Ctrl+Z before the option line", FileKind::regular, ErrorLocation::listReadOption,
         ErrorNumber::dataEnded, true, ListStop::substitute},
        {"no directory line", FileKind::regular, ErrorLocation::listReadDirectory,
         ErrorNumber::dataEnded, false, ListStop::noDirectoryLine},
        {"no option line", FileKind::regular, ErrorLocation::listReadOption,
         ErrorNumber::dataEnded, false, ListStop::noOptionLine},
        {"the data ended at another step", FileKind::regular, ErrorLocation::listClose,
         ErrorNumber::dataEnded, false, ListStop::unendedField},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        toncheck::RawBytes raw;
        raw.haveSubstitute = row.substitute;
        EXPECT_EQ(toncheck::listStop(row.kind, resultAt(row.location, failedWith(row.number)), raw),
                  row.expected);
    }
}

// Where a run stops at the command file: a pipe or a device before any
// read, then the failure's number before what lies there (a missing file is
// missing, through another user's link too), another user's file only at
// the open, and an unlisted folder apart from a failing read.
TEST(TonCheckVerdicts, WhereARunStopsAtTheCommandFile)
{
    using platform::FileKind;
    using toncheck::CommandFileStop;
    const StepResult read{};
    const auto at = [](ErrorLocation location, int number) {
        return resultAt(location, failedWith(number));
    };
    struct Row {
        const char* what;
        FileKind kind;
        StepResult failure;
        CommandFileStop expected;
    };
    const Row rows[] = {
        {"a plain file read back", FileKind::regular, read, CommandFileStop::none},
        {"a pipe", FileKind::pipe, read, CommandFileStop::waitsOnPipe},
        {"a device", FileKind::device, read, CommandFileStop::readsDevice},
        {"nothing there", FileKind::absent,
         at(ErrorLocation::previousOpen, ErrorNumber::fileNotFound), CommandFileStop::missing},
        {"another user's link to nothing", FileKind::refusedLink,
         at(ErrorLocation::previousOpen, ErrorNumber::fileNotFound), CommandFileStop::missing},
        {"no complete line", FileKind::regular,
         at(ErrorLocation::previousRead, ErrorNumber::dataEnded), CommandFileStop::noLine},
        {"another user's link", FileKind::refusedLink,
         at(ErrorLocation::previousOpen, ErrorNumber::accessRefused), CommandFileStop::refused},
        {"another user's pipe", FileKind::refusedPipe,
         at(ErrorLocation::previousOpen, ErrorNumber::accessRefused), CommandFileStop::refused},
        {"a read refused past the open", FileKind::refusedLink,
         at(ErrorLocation::previousRead, ErrorNumber::accessRefused), CommandFileStop::unreadable},
        {"a plain file the open refuses", FileKind::regular,
         at(ErrorLocation::previousOpen, ErrorNumber::accessRefused), CommandFileStop::unreadable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(toncheck::commandFileStop(row.kind, row.failure), row.expected);
    }
}

// Where a run stops as it writes the command file: the open's failure
// before what the writes would meet, an attribute before the mode.
TEST(TonCheckVerdicts, WhereARunStopsAtTheReplacement)
{
    using toncheck::ReplacementStop;
    const StepResult opened{};
    const StepResult refused = resultAt(ErrorLocation::commandOpen, failedWith(ErrorNumber::accessRefused));
    const Status failing = failedWith(ErrorNumber::accessRefused);
    struct Row {
        const char* what;
        StepResult open;
        bool writeLocked;
        bool writeRefused;
        bool writesFail;
        ReplacementStop expected;
    };
    const Row rows[] = {
        {"written", opened, false, false, false, ReplacementStop::none},
        {"opened, its writes fail", opened, false, false, true, ReplacementStop::takesNoByte},
        {"locked, its mode refusing too", refused, true, true, false, ReplacementStop::writeLocked},
        {"its mode refuses", refused, false, true, false, ReplacementStop::unwritable},
        {"refused otherwise", refused, false, false, false, ReplacementStop::refused},
        {"refused, its writes failing too", refused, false, false, true, ReplacementStop::refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        platform::ReplaceTarget target;
        if (row.writeLocked) {
            target.writeLock = platform::WriteLock::immutable;
        }
        if (row.writeRefused) {
            target.writeRefusal = failing;
        }
        if (row.writesFail) {
            target.writesMeet = failing;
        }
        EXPECT_EQ(toncheck::replacementStop(row.open, target), row.expected);
    }
}

// A list file the run would wait on is told before anything is read of it;
// whatever the run opens itself, its own reader judges.
TEST(TonCheckVerdicts, AListFileARunWouldWaitOn)
{
    using platform::FileKind;
    using toncheck::ListKindProblem;
    const std::pair<FileKind, ListKindProblem> rows[] = {
        {FileKind::regular, ListKindProblem::none},
        {FileKind::pipe, ListKindProblem::waitsOnPipe},
        {FileKind::device, ListKindProblem::readsDevice},
        {FileKind::fullDevice, ListKindProblem::readsDevice},
        {FileKind::refusedLink, ListKindProblem::none},
        {FileKind::refusedPipe, ListKindProblem::none},
    };
    for (const auto& [kind, problem] : rows) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(toncheck::listKindProblem(kind), problem);
        EXPECT_EQ(toncheck::listKindProblemText(problem, "tonvale.dat").empty(),
                  problem == ListKindProblem::none);
    }
}

}  // namespace
