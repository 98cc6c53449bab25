#include "toncheck.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "sound_fixtures.h"
#include "sound_head.h"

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
    const toncheck::Place place;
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

// The list's own warnings at their edges: the short list as the run counts
// it, the count's limit, and empty lines lost only where LF alone ends them.
TEST(TonCheckVerdicts, TheListsWarningsAtTheirEdges)
{
    const auto of = [](std::initializer_list<ListWarning> warnings) {
        toncheck::ListWarningSet set;
        for (const ListWarning warning : warnings) {
            set.set(static_cast<std::size_t>(warning));
        }
        return set;
    };
    struct Row {
        const char* what;
        float entries;
        bool bareLineFeeds;
        bool emptyLines;
        bool substitute;
        toncheck::ListWarningSet expected;
    };
    const Row rows[] = {
        {"no entry", 0, false, false, false, of({ListWarning::shortList})},
        {"one entry", 1, false, false, false, of({ListWarning::shortList})},
        {"two entries", 2, false, false, false, {}},
        {"just below the count's limit", toncheck::nearCountLimit - 1, false, false, false, {}},
        {"at the count's limit", toncheck::nearCountLimit, false, false, false,
         of({ListWarning::nearCountLimit})},
        {"LF line ends, no empty line", 2, true, false, false, {}},
        {"empty lines, CR LF line ends", 2, false, true, false, {}},
        {"empty lines with LF line ends", 2, true, true, false,
         of({ListWarning::lineFeedsAndEmptyLines})},
        {"a Ctrl+Z", 2, false, false, true, of({ListWarning::substitute})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        toncheck::ListFacts list;
        list.entryCount = row.entries;
        list.raw.bareLineFeeds = row.bareLineFeeds;
        list.raw.emptyLines = row.emptyLines;
        list.raw.haveSubstitute = row.substitute;
        EXPECT_EQ(toncheck::listWarnings(list), row.expected);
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
