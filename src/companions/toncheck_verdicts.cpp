// toncheck's decisions about entries and the list, and their words: what
// each finding is, decided from the facts alone, and one switch for what is
// said of it. Nothing here reads a file or prints.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ascii.h"
#include "companions/companion.h"
#include "list_file.h"
#include "platform/companion_platform.h"
#include "sound/sound_format.h"
#include "companions/sound_head.h"
#include "companions/toncheck.h"

namespace toncheck {

// Sorts what is known of list entries, their sounds, the list as a whole and a failed step into
// findings, and puts the warnings into words. For entries, nameWarnings and soundWarnings each
// give a set of findings for one entry, EntryWarnings gathers the positions under each kind, and
// entryWarningText then makes one message per kind, opened by the entry numbers joined here. For
// the list, listFactsOf gathers the facts, listWarnings tests them and listWarningText words one
// finding. The stop functions instead return a single answer, so the order of their tests decides
// which cause is told. Findings serve as indexes into sets and arrays, and their order in the enum
// matters to entryWarningText.
std::string EntryNumbers::text() const
{
    const std::string lead = count_ == 1 ? "entry " : "entries ";
    // Up to namesPerWarning the numbers stand alone. Past it the surplus is told as a count: three
    // entries over the limit end in "and 3 more". Returning here first also keeps the unsigned
    // subtraction below from wrapping.
    if (count_ <= namesPerWarning) {
        return lead + text_;
    }
    return lead + text_ + " and " + number(count_ - namesPerWarning) + " more" +
           std::string{seeTheRest};
}

// Files one entry under a kind. The kind's enum value is the index into kinds_, so each enumerator
// used here needs a slot there.
void EntryWarnings::add(EntryWarning kind, std::uint32_t position, std::string_view first)
{
    WarnedEntries& warned = kinds_[static_cast<std::size_t>(kind)];
    // An empty collection of entries marks the first call for this kind, so this test must come
    // before the position is added. Later calls leave `first` alone, which keeps the quoted
    // example that of the first entry added.
    if (warned.entries.empty()) {
        warned.first = first;
    }
    warned.entries.add(position);
}

// Builds a command line for the user to paste. The options go in as they stand, so they must
// already be fit for a shell, while the folder is passed through shellWord. With the options
// "--convert --force" and the folder snd it gives `tonlist --convert --force snd`, if shellWord
// leaves snd as it is.
std::string tonlistCommand(std::string_view options, const CheckedFolder& place)
{
    std::string command = "tonlist ";
    command += options;
    // Without a folder the argument is left out altogether, so that no stray blank or empty word
    // ends the command.
    if (!place.folder.empty()) {
        command += ' ';
        command += companion::shellWord(place.folder);
    }
    return command;
}

// Decides from the bytes of one entry which warnings about its name hold. The tests are
// independent but for the pair that cmdProblem decides, so one entry can earn several warnings.
EntryWarningSet nameWarnings(std::string_view entry)
{
    EntryWarningSet found;
    const auto note = [&found](EntryWarning kind) { found.set(static_cast<std::size_t>(kind)); };
    if (entry.empty()) {
        note(EntryWarning::empty);
    }
    // Trailing blanks get a warning of their own. One pass over the bytes,
    // a table look-up each: a long list asks this of every entry.
    const std::size_t trimmed = entry.find_last_not_of(' ') + 1;
    // The table is built at compile time and gives each byte value a set of bits: 1 for a parting
    // character, 2 for an odd one. The loop covers 0x00 to 0x1F, tab included, and stops short of
    // the blank at 0x20, so it cannot overwrite the entries set before it.
    static constexpr auto kinds = [] {
        std::array<unsigned char, 256> table{};
        table[' '] = table[','] = 1;  // blank or comma
        table['"'] = 2;               // odd: a quotation mark or a control byte
        for (int byte = 0; byte < 0x20; ++byte) {
            table[static_cast<std::size_t>(byte)] = 2;
        }
        return table;
    }();
    // Collects the bits of all bytes met. The name `a b"` ends with 3, so both the blank and the
    // quotation mark are told from the one pass.
    unsigned seen = 0;
    // Stops at `trimmed`, so blanks at the end do not count as blanks in the name. For an entry
    // that is empty or all blanks, find_last_not_of gives npos, and adding 1 wraps to 0: the loop
    // then does not run at all.
    for (std::size_t at = 0; at < trimmed; ++at) {
        // The cast is needed where char is signed: a byte such as 0xE9 would otherwise be negative
        // and index far outside the table.
        seen |= kinds[static_cast<unsigned char>(entry[at])];
    }
    if ((seen & 1U) != 0) {
        note(EntryWarning::blanksOrCommas);
    }
    // "a.wav" followed by two blanks has size 7 and `trimmed` 5, so it is noted here and not as
    // blanksOrCommas. An entry of blanks alone has `trimmed` 0 and is noted here too, while an
    // empty one has 0 on both sides and is not.
    if (trimmed < entry.size()) {
        note(EntryWarning::trailingBlanks);
    }
    if ((seen & 2U) != 0) {
        note(EntryWarning::oddBytes);
    }
    // cmdProblem gives one answer, so an entry gets either shellSpecial or slash and never both,
    // even if its name holds a character of each sort.
    switch (companion::cmdProblem(entry)) {
    case companion::CmdProblem::special:
        note(EntryWarning::shellSpecial);
        break;
    case companion::CmdProblem::slash:
        note(EntryWarning::slash);
        break;
    case companion::CmdProblem::none:
        break;
    }
    // Asked on every system, not on Windows alone, because a list may be carried there;
    // deviceNameText changes its words to suit where toncheck runs.
    if (platform::isDeviceName(entry)) {
        note(EntryWarning::device);
    }
    if (platform::cmdReadsOtherCharacters(entry)) {
        note(EntryWarning::otherCharacters);
    }
    // cmd meets the limit of the system's calls; toncopy's own look-up says
    // what it meets.
    if (platform::isWindows && !entry.empty() && !platform::pathFits(entry)) {
        note(EntryWarning::pastPathLimit);
    }
    // An entry of exactly this capacity still fits whole, hence the strict comparison. Only a
    // longer one comes back cut and fails to match its entry.
    if (entry.size() > PreviousChoice::capacity) {
        note(EntryWarning::tooLongToReadBack);
    }
    // Equality is enough, since a field holds no more than this. A full field may be a whole name
    // of just that length or the first piece of a longer one, and its size cannot tell which.
    if (entry.size() == Field::capacity) {
        note(EntryWarning::longest);
    }
    return found;
}

// Decides what to say of a sound whose format is known. A sound the player refuses is silent, with
// at most one further note on why converting it is hard; only a sound that does play is tested for
// its length.
EntryWarningSet soundWarnings(const SoundFormat& format, Player player, bool ffmpeg)
{
    EntryWarningSet found;
    const auto note = [&found](EntryWarning kind) { found.set(static_cast<std::size_t>(kind)); };
    if (playProblem(format, player) != PlayProblem::none) {
        note(EntryWarning::silent);
        // If ffmpeg alone reads the format and is installed, nothing is added to `silent`. The
        // note is for a user who still lacks the program.
        if (readByFfmpegAlone(format)) {
            if (!ffmpeg) {
                note(EntryWarning::needFfmpeg);
            }
        } else if (!libsndfileReads(format)) {
            // Reached when neither way of decoding applies: the format is not one left to ffmpeg,
            // and libsndfile does not read it either.
            note(EntryWarning::unconvertible);
        }
    } else if (const std::optional<double> seconds = soundSeconds(format);
               seconds && *seconds > companion::longestLoginSound) {
        // Noted only when the length is known and strictly over the limit. A sound whose length
        // cannot be told, or that lasts exactly longestLoginSound seconds, passes without a note.
        note(EntryWarning::long_);
    }
    return found;
}

// What a sound warning quotes of the first entry it is about.
std::string firstOfSound(EntryWarning kind, const std::string& source, const SoundFormat& format,
                         Player player)
{
    const std::string name = companion::quoted(source);
    switch (kind) {
    // When the format itself is what the player refuses, naming the format says enough. Any other
    // problem needs playProblemText to say what is wrong with a sound of that format.
    case EntryWarning::silent: {
        const PlayProblem problem = playProblem(format, player);
        return name + ": " +
               (problem == PlayProblem::format ? soundFormatText(format)
                                               : playProblemText(format, problem, player));
    }
    // Adds the ffmpeg command for this very source, with the target name that firstCopyName
    // derives from it, so the user has an example to run.
    case EntryWarning::needFfmpeg:
        return name + ": " + soundFormatText(format) + "; `" +
               companion::ffmpegCommand({}, source, companion::firstCopyName(source)) + "`";
    case EntryWarning::unconvertible: {
        const std::string lacks = libsndfileLacksText(format);
        return name + ": " + soundFormatText(format) + (lacks.empty() ? "" : " (" + lacks + ")");
    }
    // Among the kinds soundWarnings sets, only long_ comes here, and its length is what the
    // warning is about.
    default:
        return name + ", " + companion::lengthText(format);
    }
}

// `what` is a noun without its article: "name" gives "Windows takes the name for a device". The
// text has no full stop at its end because the callers go on with their own.
std::string deviceNameText(std::string_view what)
{
    return "Windows takes the " + std::string{what} +
           " for a device (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, CONIN$, CONOUT$), "
           "whatever its extension: " +
           std::string{platform::isWindows ? "" : "carried to Windows, "} +
           "cmd's copy hangs on a port or empties the target (from NUL), and toncopy refuses "
           "it" +
           (platform::isWindows ? "" : "; here toncopy copies it");
}

// What cmd makes of bytes that its code page spells otherwise: it looks for
// another `what` than the programs open.
std::string otherCharactersText(std::string_view what)
{
    // Both code pages go into the sentence, since the trouble is the difference between them: the
    // same bytes spell one name for the programs and another for cmd.
    const platform::CodePages pages = platform::codePages();
    std::string text = "which cmd reads in code page ";
    text += std::to_string(pages.cmd);
    text += " (it reads a command file in the console's code page) as other characters than "
            "the programs, which read names in code page ";
    text += std::to_string(pages.programs);
    text += ": cmd's copy finds no such ";
    text += what;
    text += " and fails there (\"The system cannot find the file specified\" or \"File not "
            "found\"), while toncopy carries it out.";
    return text;
}

// cmd's copy of a path that the system's calls refuse.
std::string pathLimitText()
{
    // Has no subject of its own: the callers put the path in front, as in "the source's path,
    // written out in full, passes ...". It ends with a full stop, so what follows starts a new
    // sentence.
    return "passes the system's path limit (MAX_PATH: 260 characters, its end included): cmd's "
           "copy fails there (\"File name is too long\" or \"The filename or extension is too "
           "long\").";
}

namespace {

// The words of the warnings about names.
Told nameWarningText(EntryWarning kind, const WarnedEntries& warned, std::string_view commandFile)
{
    const std::string entries = warned.entries.text();
    switch (kind) {
    case EntryWarning::empty:
        return {Telling::warning,
                entries + ": empty (a blank line in a file with CR LF line ends, or a stray "
                          "comma): when drawn, the command names no source and nothing is copied.",
                {}};
    case EntryWarning::blanksOrCommas:
        return {Telling::warning,
                entries + ": a blank or a comma in the name: the copy command writes names as "
                          "they stand, so source and target cannot be told apart (toncopy refuses "
                          "a blank, cmd reads a blank or a comma as parting names and copies the "
                          "wrong files), and the previous choice read back from " +
                    std::string{commandFile} +
                    " stops at the first blank or comma, so such an entry can repeat. Rename the "
                    "files (tonlist leaves such names out).",
                {}};
    case EntryWarning::trailingBlanks:
        return {Telling::warning,
                entries + ": blanks at the end, which stay part of the name: the copy command "
                          "then has a name more, and toncopy refuses it. Remove them.",
                {}};
    case EntryWarning::oddBytes:
        // Windows names hold neither; where they can stand, they copy.
        return {Telling::cmdTrap,
                entries + ": a control byte or a quotation mark in the name, written into the "
                          "command as it stands.",
                {}};
    // Quotes the first entry as well as its number, so that the character at fault can be seen in
    // place.
    case EntryWarning::shellSpecial:
        return {Telling::cmdTrap,
                entries + ": one of cmd's special characters (" +
                    std::string{companion::cmdSpecialCharactersText} + ") in the name (the first: " +
                    companion::quoted(warned.first) +
                    "): Windows' cmd, and Wine's, read them as their own syntax (a copy joins "
                    "files at a + and parts names at a ; or =), and the copy fails there or "
                    "copies something else. Run the command file with toncopy, or rename the "
                    "files.",
                {}};
    case EntryWarning::slash:
        return {Telling::cmdTrap,
                entries + ": a / in the name, which Windows' cmd (and Wine's) reads as a switch "
                          "wherever it stands: the copy fails there. Run the command file with "
                          "toncopy, or write the name with \\.",
                {}};
    case EntryWarning::device:
        return {Telling::cmdTrap,
                entries + ": " + deviceNameText("name") + ". Rename the files" +
                    (platform::isWindows ? " (tonlist leaves such names out)."
                                         : " before the list goes to Windows (tonlist notes "
                                           "such names)."),
                {}};
    case EntryWarning::otherCharacters:
        return {Telling::cmdTrap,
                entries + ": bytes outside ASCII in the name (the first: " +
                    companion::quoted(warned.first) + "), " + otherCharactersText("file") +
                    " Run the command file with toncopy, or rename the files in ASCII.",
                {}};
    case EntryWarning::pastPathLimit:
        return {Telling::cmdTrap,
                entries + ": the source's path, written out in full, " + pathLimitText() +
                    " Move the folder nearer the drive's root, or shorten the names.",
                {}};
    case EntryWarning::tooLongToReadBack:
        return {Telling::warning,
                entries + ": longer than " + number(PreviousChoice::capacity) +
                    " bytes: the previous choice read back is cut, so it is not recognised and "
                    "can repeat.",
                {}};
    // Of the kinds nameWarnings sets, only `longest` has no case above and lands here. A new kind
    // about names needs its own case, or it would be told in these words.
    default:
        return {Telling::warning,
                entries + ": " + number(Field::capacity) +
                    " bytes long, the most a field holds: a longer name is cut into several "
                    "entries.",
                {}};
    }
}

// The words of the warnings about what the entries hold.
Told soundWarningText(EntryWarning kind, const WarnedEntries& warned, const CheckedFolder& place)
{
    const std::string entries = warned.entries.text();
    // Picks "it" or "they" in the messages below, which speak of one entry or of several.
    const bool one = warned.entries.one();
    switch (kind) {
    // A fault, unlike the notes below: the login makes no sound at all. The command that carries
    // out the fix is left empty on Windows, where the text says this build converts nothing.
    case EntryWarning::silent:
        return {Telling::fault,
                entries + ": a login that draws one is silent: the login sound player refuses "
                          "what it holds (the first: " + warned.first + "); it plays 8- or "
                          "16-bit PCM WAV" + (platform::isWindows ? "" : " and Ogg Vorbis") +
                    " with a header it takes. Convert them to 16-bit PCM WAV and list those; for "
                    "a list of every sound in the folder, tonlist does both" +
                    (platform::isWindows ? " on Linux (this build converts nothing)." : ":"),
                platform::isWindows ? std::string{} : tonlistCommand("--convert --force", place)};
    // Only a note, because soundWarnings sets this kind together with `silent`, which already
    // reports the fault. This one adds that the conversion advised there will not help. The same
    // holds for needFfmpeg.
    case EntryWarning::unconvertible:
        return {Telling::note,
                entries + ": no conversion reads what " + (one ? "it holds" : "they hold") +
                    " (the first: " + warned.first + "): tonlist --convert leaves " +
                    (one ? "it" : "them") +
                    " out; make a 16-bit PCM WAV from the original with another tool, or take " +
                    (one ? "it" : "them") + " out of the list.",
                {}};
    // soundWarnings sets this kind only when it was told that ffmpeg is absent, which is what lets
    // the text say that it is not installed here.
    case EntryWarning::needFfmpeg:
        return {Telling::note,
                entries + ": only the ffmpeg program decodes what " +
                    (one ? "it holds" : "they hold") + " (the first: " + warned.first + ")" +
                    (platform::isWindows ? ""
                                         : ", and it is not installed here: install ffmpeg "
                                           "(Debian: apt install ffmpeg) and tonlist --convert "
                                           "--force lists 16-bit PCM WAV copies,") +
                    " or make a 16-bit PCM WAV of " + (one ? "it" : "each") +
                    " with ffmpeg and list that.",
                {}};
    // The limit is cast to a whole number for the text alone; the test in soundWarnings compares
    // it as it stands.
    case EntryWarning::long_:
        return {Telling::note,
                entries + ": play" + (one ? "s" : "") + " for more than " +
                    number(static_cast<std::uint64_t>(companion::longestLoginSound)) +
                    " seconds at each login (the first: " + warned.first +
                    "); tonlist --convert --seconds N --force lists copies of the first N "
                    "seconds of each, faded out.",
                {}};
    // None of the kinds soundWarnings sets lands here, since each has its case above. The words
    // are for an entry whose sound could not be read, and they expect `first` to tell which and
    // why.
    default:
        return {Telling::fault,
                entries + ": the copy fails: the sound cannot be read (the first: " +
                    warned.first + "). Check that it is a file the user who runs toncopy may "
                    "read, on a working drive.",
                {}};
    }
}

}  // namespace

// Relies on the order of the enum: every kind about names must come before firstAboutSounds and
// every kind about sounds from there on. A kind put on the wrong side would reach the other
// function's default words.
Told entryWarningText(EntryWarning kind, const WarnedEntries& warned,
                      std::string_view commandFile, const CheckedFolder& place)
{
    return kind < firstAboutSounds ? nameWarningText(kind, warned, commandFile)
                                   : soundWarningText(kind, warned, place);
}

// Gathers what listWarnings and listWarningText need, so that neither has to look at the header or
// the profile again.
ListFacts listFactsOf(const VariantProfile& profile, const ListHeader& header, const RawBytes& raw)
{
    ListFacts list;
    list.entryCount = header.entryCount;
    list.directory = header.directoryLine.view();
    list.option = header.optionLine.view();
    list.quiet = isQuiet(profile, list.option);
    list.quietKeyword = profile.quietKeyword;
    // Joined with nothing between, so a directory line without a separator runs into the file
    // name: `snd` and `a.wav` would make `snda.wav`. Three warnings are judged from or quote this
    // joined name, so a separator must not be added here.
    list.target = std::string{list.directory} + std::string{profile.targetSoundName};
    list.raw = raw;
    return list;
}

namespace {

// The option line a hand meant as the keyword: in another case, or with
// blanks.
bool nearlyQuiet(const ListFacts& list)
{
    // Drops every blank, inner ones too, and lowers the case: both ` Quiet` and `QUI ET` become
    // `quiet`.
    std::string folded;
    for (const char byte : list.option) {
        if (byte != ' ') {
            folded += ascii::lower(byte);
        }
    }
    // The keyword is compared as it stands, so the match works only for a keyword in lower case
    // without blanks. An exact option line matches as well, which is why the caller first checks
    // that the run is not quiet.
    return folded == list.quietKeyword;
}

}  // namespace

// Tests every finding and stores each answer, met or not, so several can hold for one list. The
// caller words each that is set through listWarningText.
ListWarningSet listWarnings(const ListFacts& list)
{
    ListWarningSet found;
    const auto note = [&found](ListWarning kind, bool met) {
        found.set(static_cast<std::size_t>(kind), met);
    };
    const std::string_view directory = list.directory;
    // An empty directory line means the current folder and lacks no separator, so it is treated as
    // if it ended in one. This also avoids calling back() on an empty view, which is undefined.
    const char last = directory.empty() ? '/' : directory.back();
    note(ListWarning::directoryFull, directory.size() == Field::capacity);
    // A colon counts as an end too, since a name may follow a drive directly, as in `C:a.wav`. The
    // line `snd/` passes this test yet still earns directorySlash below.
    note(ListWarning::directoryUnended, last != '/' && last != '\\' && last != ':');
    // Every trap of the line is told, not the first alone.
    note(ListWarning::directoryBlank, directory.find(' ') != std::string_view::npos);
    note(ListWarning::directoryCmdSpecial,
         directory.find_first_of(companion::cmdSpecialCharacters) != std::string_view::npos);
    note(ListWarning::directorySlash, directory.find('/') != std::string_view::npos);
    // Asks about the joined target rather than the directory line, because a harmless line can
    // make a device name once the file name is glued onto it.
    note(ListWarning::directoryMakesDevice, platform::isDeviceName(list.target));
    note(ListWarning::directoryOtherCharacters, platform::cmdReadsOtherCharacters(directory));
    note(ListWarning::directoryPastPathLimit,
         platform::isWindows && !platform::pathFits(list.target));
    note(ListWarning::directoryDrive,
         !platform::isWindows && companion::startsWithDrive(directory));
    // The first condition matters: nearlyQuiet is also true of the exact keyword.
    note(ListWarning::optionNearlyQuiet, !list.quiet && nearlyQuiet(list));
    // toncopy and Wine's cmd take the switch; Windows' own cmd.exe
    // documents none.
    note(ListWarning::quietSwitch, list.quiet && platform::isWindows);
    // Both facts come from scanRawBytes, which looks for them in the first block alone. Two line
    // feeds in a row count as an empty line; CR LF CR LF does not, as a CR stands before each LF.
    // A file with CR LF line ends, whose empty lines are read as fields, is thus not warned about.
    note(ListWarning::lineFeedsAndEmptyLines, list.raw.bareLineFeeds && list.raw.emptyLines);
    note(ListWarning::substitute, list.raw.haveSubstitute);
    note(ListWarning::nearCountLimit, list.count() >= nearCountLimit);
    note(ListWarning::shortList, isShortList(list.entryCount));
    return found;
}

namespace {

// The words of the directory line's warnings.
Told directoryWarningText(ListWarning kind, const ListFacts& list)
{
    // Reached through the default of listWarningText, so it is handed every kind that has no case
    // there.
    switch (kind) {
    case ListWarning::directoryFull:
        return {Telling::warning,
                "the directory line is " + number(Field::capacity) +
                    " bytes, the most a field holds: a longer one is cut and its rest is read "
                    "as the option line, so `quiet` after it is lost.",
                {}};
    case ListWarning::directoryUnended:
        return {Telling::warning,
                "the directory line does not end with a path separator, so the target name is "
                "glued onto it: " + companion::quoted(list.target) + ". End it with \\ or /.",
                {}};
    case ListWarning::directoryBlank:
        return {Telling::warning,
                "the directory line holds a blank: the copy command then has more than two "
                "names, so toncopy refuses it and cmd copies the wrong files. Use a folder "
                "whose name has no blank.",
                {}};
    case ListWarning::directoryCmdSpecial:
        return {Telling::cmdTrap,
                "the directory line holds one of cmd's special characters (" +
                    std::string{companion::cmdSpecialCharactersText} +
                    "), which Windows' cmd, and Wine's, read as their own syntax: the copy "
                    "fails there. Run the command file with toncopy, or use another folder.",
                {}};
    case ListWarning::directorySlash:
        return {Telling::cmdTrap,
                "the directory line holds a /, which Windows' cmd (and Wine's) reads as a "
                "switch wherever it stands: the copy fails there. Run the command file with "
                "toncopy, or write the directory with \\.",
                {}};
    case ListWarning::directoryMakesDevice:
        return {Telling::cmdTrap,
                "the directory line makes a device of the target: " +
                    deviceNameText("target " + companion::quoted(list.target)) +
                    ". End the directory line with a path separator, or use another folder.",
                {}};
    case ListWarning::directoryOtherCharacters:
        return {Telling::cmdTrap,
                "the directory line holds bytes outside ASCII, " + otherCharactersText("folder") +
                    " Run the command file with toncopy, or use a folder named in ASCII.",
                {}};
    case ListWarning::directoryPastPathLimit:
        return {Telling::cmdTrap,
                "the directory line gives a target whose path, written out in full, " +
                    pathLimitText() + " Use a folder nearer the drive's root.",
                {}};
    // Meant for directoryDrive, but it takes any kind that neither switch names. A new ListWarning
    // needs a case in one of the two, or it would be told as a drive letter.
    default:
        return {Telling::warning,
                "the directory line starts with a drive letter: only a Windows shell (or "
                "Wine's cmd) can run the command; toncopy refuses it on this system.",
                {}};
    }
}

}  // namespace

Told listWarningText(ListWarning kind, const ListFacts& list, std::string_view commandFile)
{
    switch (kind) {
    case ListWarning::optionNearlyQuiet:
        return {Telling::warning,
                "the option line " + companion::quoted(list.option) + " is not exactly `" +
                    std::string{list.quietKeyword} +
                    "`, so the run is not quiet: it shows the banner and writes no /Q.",
                {}};
    case ListWarning::quietSwitch:
        return {Telling::warning,
                "the run is quiet, so the command ends in /Q, which Windows' own cmd.exe does "
                "not document: run the command file with `toncopy " + std::string{commandFile} +
                    "`.",
                {}};
    case ListWarning::lineFeedsAndEmptyLines:
        return {Telling::warning,
                "the list has LF line ends and empty lines: in such a file empty lines are "
                "skipped, not read as empty fields. Write an empty directory or option line "
                "as \"\" or a single comma, or use CR LF line ends.",
                {}};
    case ListWarning::substitute:
        return {Telling::warning,
                "the byte 0x1A (Ctrl+Z) at offset " + companion::grouped(list.raw.substituteAt) +
                    " ends the list's data there: nothing after it is read.",
                {}};
    // The count stops at the ceiling, so a count that has reached it stands for that many or more,
    // and the text says so.
    case ListWarning::nearCountLimit:
        return {Telling::warning,
                "the list holds " + number(list.count()) +
                    (countAtCeiling(list.entryCount) ? " or more" : "") +
                    " entries; the count stops at " + companion::grouped(countCeiling) +
                    ", and entries past that are never drawn.",
                {}};
    // The words know only two cases, no entry and one entry: any count other than 0 is told as
    // one. They therefore depend on isShortList accepting nothing larger.
    case ListWarning::shortList:
        return {Telling::warning,
                std::string{list.count() == 0 ? "the list has no entry" : "the list has one entry"} +
                    ": a run " + (list.quiet ? "" : "shows the banner and ") +
                    "ends without writing " + std::string{commandFile} +
                    ". Add a second entry to rotate.",
                {}};
    default:
        return directoryWarningText(kind, list);
    }
}

// The kind alone does not prove that a refusal stopped the run. Both callers also check that the
// failure happened at the open.
bool refusedThere(platform::FileKind kind)
{
    return kind == platform::FileKind::refusedLink || kind == platform::FileKind::refusedPipe;
}

// Names the one cause to tell for a run that stopped at its list. It expects a failure: a result
// that did not fail would come out as `unreadable`.
ListStop listStop(platform::FileKind kind, const StepResult& failure, const RawBytes& raw)
{
    // Tested first, because a refused link or pipe is also a failure other than dataEnded and
    // would otherwise be told as `unreadable`.
    if (refusedThere(kind) && failure.location == ErrorLocation::listOpen) {
        return ListStop::refused;
    }
    // From here on only a list that ended too soon is left. Any other error says nothing about the
    // list's contents, so the raw bytes do not matter to it.
    if (failure.status.number != ErrorNumber::dataEnded) {
        return ListStop::unreadable;
    }
    // The reader takes the byte for the end of the data, as the old systems
    // that wrote it meant: whatever is missing, it is why.
    if (raw.haveSubstitute) {
        // Comes before the missing part is named. If the byte stands after the third entry, the
        // reader fails among the entries, but advice to add an end marker would not help: one
        // written after the byte is not read.
        return ListStop::substitute;
    }
    // The place of the failure tells how far the reading got: through the entries, then the
    // directory line, then the option line. The first part not completed is the one named.
    switch (failure.location) {
    case ErrorLocation::listReadEntries:
        return ListStop::noEndMarker;
    case ErrorLocation::listReadDirectory:
        return ListStop::noDirectoryLine;
    case ErrorLocation::listReadOption:
        return ListStop::noOptionLine;
    default:
        return ListStop::unendedField;
    }
}

// checkCommandFile calls this twice: first with a fresh result, so that only the kind can give a
// stop, then with the result of the reading. The tests of the kind must therefore stay ahead of
// the test for success, or a pipe would pass the first call and be read.
CommandFileStop commandFileStop(platform::FileKind kind, const StepResult& failure)
{
    // The run's own code reads everything else; these it would wait on.
    if (kind == platform::FileKind::pipe) {
        return CommandFileStop::waitsOnPipe;
    }
    if (kind == platform::FileKind::device) {
        return CommandFileStop::readsDevice;
    }
    if (!failure.failed()) {
        return CommandFileStop::none;
    }
    // A missing file and one without a complete line have their own fixes, so they are told apart
    // before the more general failures below.
    if (failure.status.number == ErrorNumber::fileNotFound) {
        return CommandFileStop::missing;
    }
    if (failure.status.number == ErrorNumber::dataEnded) {
        return CommandFileStop::noLine;
    }
    if (refusedThere(kind) && failure.location == ErrorLocation::previousOpen) {
        return CommandFileStop::refused;
    }
    // What is left is a failure with no special cause. It is split only by whether the folder
    // could not be listed, since the advice then concerns the folder and not the file.
    return companion::folderNotListed(failure.status) ? CommandFileStop::folderNotListed
                                                       : CommandFileStop::unreadable;
}

// Finds what would stop the replacement, from the predicted open for writing and what the plan
// recorded of the target.
ReplacementStop replacementStop(const StepResult& failure, const platform::ReplaceTarget& target)
{
    // A predicted open that succeeds is not the end of it: a target may open and still take no
    // byte, which would stop the run at its first write. The caller reports that case with
    // writesMeet in place of this result.
    if (!failure.failed()) {
        // In place, the line and its line end go in the first write.
        return target.writesMeet.failed() ? ReplacementStop::takesNoByte : ReplacementStop::none;
    }
    // Asked before writeRefusal, because a locked file has to be unlocked first: advice to change
    // its permission bits would not lift the lock.
    if (target.writeLock != platform::WriteLock::none) {
        return ReplacementStop::writeLocked;
    }
    // Without a recorded refusal of writing, the failure has some other cause, and
    // replacementStopText falls back to its general advice to use a plain file.
    return target.writeRefusal.failed() ? ReplacementStop::unwritable : ReplacementStop::refused;
}

// Judges by the kind alone and needs no failure, so it can be asked before the list is opened.
ListKindProblem listKindProblem(platform::FileKind kind)
{
    // The run's own code reads everything else; these it would wait on.
    switch (kind) {
    case platform::FileKind::pipe:
        return ListKindProblem::waitsOnPipe;
    case platform::FileKind::device:
    case platform::FileKind::fullDevice:
        return ListKindProblem::readsDevice;
    default:
        return ListKindProblem::none;
    }
}

// Gives an empty text when there is no problem, which a caller can test for. The sentences here
// are complete, full stop included.
std::string listKindProblemText(ListKindProblem problem, std::string_view list)
{
    const std::string name{list};
    switch (problem) {
    case ListKindProblem::waitsOnPipe:
        return name + " is a named pipe: a run would wait on it for a writer. Make it a plain "
                      "file.";
    case ListKindProblem::readsDevice:
        return name + " is a device: a run would read from it whatever it gives, and may wait "
                      "for ever. Make it a plain file.";
    case ListKindProblem::none:
        break;
    }
    return {};
}

}  // namespace toncheck
