#pragma once
// The companions' own: nothing below them uses it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "only the companions use the companions' code"
#endif
// toncheck's parts, shared by its files: the driver (toncheck.cpp) walks a
// program's files in the order of a run, and each step lives in the file
// named for it: the list's failures (toncheck_list.cpp), the command file
// and its replacement (toncheck_replacement.cpp), the entries and their
// sounds (toncheck_entries.cpp), the folder's own sounds
// (toncheck_folder.cpp), and the copy's verdict with the entries' warnings
// told in their turn (toncheck_warnings.cpp).
//
// What each finding is, and what is said of it, is decided apart from all
// reading and printing, in toncheck_verdicts.cpp: a function returns the
// kinds found, and one switch gives each kind's words. A new warning is a
// kind in EntryWarning (about entries) or ListWarning (about the list and
// its two lines), its test in the function that decides that table, and its
// case in the table's ...Text switch; it is told where its kind stands.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_file.h"
#include "companions/companion.h"
#include "companions/copy_check.h"
#include "errors.h"
#include "list_file.h"
#include "platform/companion_platform.h"
#include "replacement.h"
#include "step_result.h"
#include "sound/sound_format.h"
#include "variants/variant_profile.h"

namespace toncheck {

// How many entries are shown, and named in one warning, unless --all asks
// for every one; and how the rest are seen.
inline std::uint32_t entriesShown = 100;
inline std::size_t namesPerWarning = 5;
inline constexpr std::string_view seeTheRest = " (toncheck --all names them)";

inline std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

// The report a run stops with, quoted as it shows it.
std::string reportFor(const StepResult& failure);

// How a finding is told: a warning; a trap of cmd's alone (a warning where
// cmd runs the command file, a note where toncopy does); a note, which
// costs nothing; or a fault, which fails the check.
enum class Telling { warning, cmdTrap, note, fault };

// A finding in words, and the command line that fixes it, if any.
struct Told {
    Telling how = Telling::warning;
    std::string text;
    std::string command;
};

// What is printed, in the order found. With --quiet only the problems, each
// with the list file it concerns.
class Output {
public:
    explicit Output(bool problemsOnly) : problemsOnly_(problemsOnly) {}

    // `subject` heads the lines that follow; with --quiet `name` leads each
    // problem instead.
    void begin(std::string_view subject, std::string_view name);
    void info(std::string_view text) const;
    void gap() const;
    void warning(std::string_view text, std::string_view command = {}) const;
    void cmdTrap(std::string_view text) const;
    // `command`, when given, is a command line that carries the fix out,
    // given from where toncheck was started, in this system's shell.
    void stop(const StepResult& failure, std::string_view cause, std::string_view fix,
              std::string_view command = {});
    // A fault that no report describes: the run or the copy fails, or
    // would hang, or toncheck cannot tell.
    void fault(std::string_view text, std::string_view command = {});
    void tell(const Told& told);
    [[nodiscard]] bool stopped() const { return stopped_; }

private:
    void problem(std::string_view kind, std::string_view text) const;

    bool problemsOnly_;
    bool stopped_ = false;
    std::string name_;
};

// A list of entry numbers, the first few named: "2, 5, 9 and 3 more".
class EntryNumbers {
public:
    void add(std::uint32_t position)
    {
        if (count_ < namesPerWarning) {
            text_ += (count_ == 0 ? "" : ", ") + number(position);
        }
        ++count_;
    }
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] bool one() const { return count_ == 1; }
    [[nodiscard]] std::string text() const;

private:
    std::string text_;
    std::size_t count_ = 0;
};

// The folder checked, as named on the command line (empty: the current
// one): the fixes name their files as a shell started where toncheck was
// reaches them. And the folder's names, read once for every look-up of a
// name in another case.
struct CheckedFolder {
    std::string folder;
    FolderListing listing;

    [[nodiscard]] std::string path(std::string_view name) const
    {
        return companion::shellWord(companion::inFolder(folder, name));
    }
};

// tonlist's command for this folder, from where toncheck was started.
std::string tonlistCommand(std::string_view options, const CheckedFolder& place);

// What lies at a name, and the name as the folder spells it; the name as
// given when nothing is there.
Status lookUpSpelled(std::string_view name, platform::FileKind& kind, std::string& found);
// A look-up that fails, in words: toncheck cannot say what a run does there.
std::string cannotLookUp(std::string_view name, Status status);
// True for what the programs never open in a sticky folder that others
// may write: another user's link or named pipe.
bool refusedThere(platform::FileKind kind);
// The cause and fix of a stop at a list or command file that is such.
void stopAtRefused(const StepResult& failure, const std::string& name, platform::FileKind kind,
                   Output& out);
// True when tonlist --convert here decodes, through the ffmpeg program,
// what libsndfile does not read: Linux, and the program installed.
bool ffmpegHere();

// ---- The list file (toncheck_list.cpp) --------------------------------------

// What the raw bytes of the list show, which the fields no longer tell:
// LF-only line ends make empty lines vanish, and a Ctrl+Z ends the data.
struct RawBytes {
    bool bareLineFeeds = false;  // an LF without a CR before it
    bool emptyLines = false;     // two LFs in a row
    bool haveSubstitute = false;
    std::uint64_t substituteAt = 0;  // the first 0x1A's offset
};
RawBytes scanRawBytes(std::string_view name);
// Why a run stops at the list, from what lies there, how the run fails and
// what the raw bytes show (toncheck_verdicts.cpp).
enum class ListStop {
    refused,          // another user's link or pipe in a sticky folder
    unreadable,       // the system's failure
    substitute,       // a Ctrl+Z ends the data before the run is done
    noEndMarker,
    noDirectoryLine,
    noOptionLine,
    unendedField,
};
ListStop listStop(platform::FileKind kind, const StepResult& failure, const RawBytes& raw);
// Why the run stops at the list, its cause and its fix.
void explainListFailure(const VariantProfile& profile, std::string_view list,
                        platform::FileKind kind, const StepResult& failure, const RawBytes& raw,
                        Output& out);

// ---- The command file and its replacement (toncheck_replacement.cpp) --------

// Where a run stops at the command file it reads the previous choice back
// from: before the read, for what lies there; after it, for how it failed
// (toncheck_verdicts.cpp).
enum class CommandFileStop {
    none,
    waitsOnPipe,
    readsDevice,
    missing,
    noLine,           // empty, or its line unended
    refused,          // another user's link or pipe in a sticky folder
    folderNotListed,  // where the name is spelled in another case
    unreadable,       // the system's failure
};
CommandFileStop commandFileStop(platform::FileKind kind, const StepResult& failure);

// Where a run stops as it writes the command file anew, from the
// replacement's plan and the failure of its open for writing.
enum class ReplacementStop {
    none,
    writeLocked,  // an attribute that not even the owner may write through
    takesNoByte,  // rewritten in place, into what takes no write
    unwritable,   // its mode or attribute refuses the user
    refused,      // whatever else refuses the open
};
ReplacementStop replacementStop(const StepResult& failure, const platform::ReplaceTarget& target);

// Each returns false, with the stop made, where the run stops or hangs.
bool checkCommandFile(const VariantProfile& profile, std::string_view command,
                      platform::FileKind kind, const CheckedFolder& place, PreviousChoice& previous,
                      Output& out);
bool checkReplacement(const VariantProfile& profile, std::string_view command,
                      const CheckedFolder& place, ReplacementPlan& plan, Output& out);
void warnAboutAListReplaced(std::string_view command, const ReplacementPlan& plan, Output& out);

// ---- The warnings about entries, one table (toncheck_verdicts.cpp) ----------

// Every warning about entries, in the order they are told: those about the
// names right after the entries, those about the sounds (from `silent` on)
// with the copy's verdict. A new warning is a kind here and its case in
// entryWarningText; nameWarnings or soundWarnings decide it (and
// firstOfSound says what one about sounds quotes of its first entry).
enum class EntryWarning {
    empty,
    blanksOrCommas,
    trailingBlanks,
    oddBytes,          // a quotation mark or a control byte
    shellSpecial,      // one of cmd's special characters
    slash,
    device,            // a name Windows takes for a device
    otherCharacters,   // to cmd, in its code page
    pastPathLimit,     // the source's path, for cmd
    tooLongToReadBack,
    longest,           // as long as a field can be
    silent,            // what they hold the login player refuses
    unconvertible,     // of those, what no conversion reads
    needFfmpeg,        // of those, what only the ffmpeg program, not installed, reads
    long_,             // play for more than a login's length
    unreadable,        // their first bytes could not be read
    count_,
};
inline constexpr auto entryWarningKinds = static_cast<std::size_t>(EntryWarning::count_);
inline constexpr EntryWarning firstAboutSounds = EntryWarning::silent;
using EntryWarningSet = std::bitset<entryWarningKinds>;

// The entries one warning is about, and what it quotes of the first.
struct WarnedEntries {
    EntryNumbers entries;
    std::string first;
};

class EntryWarnings {
public:
    // `first` is kept for the first entry alone.
    void add(EntryWarning kind, std::uint32_t position, std::string_view first = {});
    [[nodiscard]] bool has(EntryWarning kind) const { return !(*this)[kind].entries.empty(); }
    [[nodiscard]] const WarnedEntries& operator[](EntryWarning kind) const
    {
        return kinds_[static_cast<std::size_t>(kind)];
    }

private:
    std::array<WarnedEntries, entryWarningKinds> kinds_{};
};

// The warnings an entry draws by its name alone, whatever it names.
EntryWarningSet nameWarnings(std::string_view entry);
// The warnings what an entry holds draws, as `player` reads it; `ffmpeg`:
// the ffmpeg program is here to convert what only it decodes.
EntryWarningSet soundWarnings(const SoundFormat& format, Player player, bool ffmpeg);
// What a warning about sounds quotes of the first entry it is about, whose
// copy names `source`.
std::string firstOfSound(EntryWarning kind, const std::string& source, const SoundFormat& format,
                         Player player);
// A warning in words, for the entries `warned`; `commandFile` is the one a
// run writes.
Told entryWarningText(EntryWarning kind, const WarnedEntries& warned,
                      std::string_view commandFile, const CheckedFolder& place);

// cmd's traps that entries and the directory line share, in words.
std::string deviceNameText(std::string_view what);
std::string otherCharactersText(std::string_view what);
std::string pathLimitText();

// ---- The list's own warnings, one table (toncheck_verdicts.cpp) ------------

// What a run makes of the list as a whole.
struct ListFacts {
    float entryCount = 0;  // as the run counts them
    std::string_view directory;  // the directory line
    std::string_view option;     // the option line
    bool quiet = false;
    std::string_view quietKeyword;
    std::string target;  // the directory line and the target's name, as the copy writes them
    RawBytes raw;

    [[nodiscard]] std::uint32_t count() const { return static_cast<std::uint32_t>(entryCount); }
};
ListFacts listFactsOf(const VariantProfile& profile, const ListHeader& header, const RawBytes& raw);

// The list's warnings, in the order they are told, after the entries'. A
// new one is a kind here and its case in listWarningText; listWarnings
// decides it.
enum class ListWarning {
    directoryFull,         // as long as a field can be
    directoryUnended,      // no path separator at its end
    directoryBlank,
    directoryCmdSpecial,
    directorySlash,
    directoryMakesDevice,  // of the target
    directoryOtherCharacters,
    directoryPastPathLimit,
    directoryDrive,        // where no drive is
    optionNearlyQuiet,
    quietSwitch,           // /Q, which cmd.exe does not document
    lineFeedsAndEmptyLines,
    substitute,
    nearCountLimit,
    shortList,  // it writes nothing
    count_,
};
inline constexpr auto listWarningKinds = static_cast<std::size_t>(ListWarning::count_);
using ListWarningSet = std::bitset<listWarningKinds>;
// From here on the count is called near its limit.
inline constexpr std::uint32_t nearCountLimit = 16000000;
ListWarningSet listWarnings(const ListFacts& list);
Told listWarningText(ListWarning kind, const ListFacts& list, std::string_view commandFile);

// What a run does with a list file of this kind before it reads a byte.
enum class ListKindProblem { none, waitsOnPipe, readsDevice };
ListKindProblem listKindProblem(platform::FileKind kind);
std::string listKindProblemText(ListKindProblem problem, std::string_view list);

// ---- The entries (toncheck_entries.cpp) -------------------------------------

// What toncopy does with the line a run writes for each entry: its source
// is looked up for each, its target (the same for all) once.
struct CopyVerdicts {
    // Entries whose copy toncopy refuses for one reason, and its words for
    // the first.
    struct Refusals {
        EntryNumbers entries;
        std::string first;
    };
    std::string commandFile;  // the one a run writes the line into
    std::array<Refusals, static_cast<std::size_t>(CopyProblem::lookUpFailed) + 1> refusals{};
    bool targetChecked = false;
    CopyCheck target;  // its problem refuses every entry
    bool targetExists = false;
    std::uint32_t refused = 0;
    // The line checked last, and what came of it.
    bool haveLast = false;
    std::string lastLine;
    CopyProblem lastProblem = CopyProblem::none;
    std::string lastSource;
    CopyCheck scratch;  // each new line is read into it, its room kept
    // The source of the line checked last, when the check could leave it
    // open: its head is read from it.
    OpenedSource opened;
    platform::FileIdentity targetIdentity;
};

class FolderSounds;

// What the entries hold, from one pass over them with the run's reader.
struct EntryFindings {
    EntryWarnings warnings;
    CopyVerdicts copies;
    bool otherThanPrevious = false;
    Field example;  // the first entry that differs from the previous choice
    bool haveExample = false;
    FolderSounds* folderSounds = nullptr;
};

// What every entry is checked against.
struct EntryChecks {
    const VariantProfile& profile;
    const ListHeader& header;
    const PreviousChoice* previous;  // none when it is not read back
    bool quiet;
    CheckedFolder& place;
};

// False when the list no longer reads as it did a moment before.
bool readEntries(const EntryChecks& checks, EntryFindings& found, const Output& out);

// ---- The folder's sounds (toncheck_folder.cpp) ------------------------------

// The sound files of the folder, each under its name's lower-case form,
// marked as the entries name them: what is left unmarked no run draws.
class FolderSounds {
public:
    explicit FolderSounds(const VariantProfile& profile);

    // An entry names a sound of this folder when it has no folder part;
    // an open takes it in any case of a-z.
    void mark(std::string_view entry);

    // The unmarked ones a list could hold: a usable name, holding a sound
    // the login player plays, as tonlist would list it.
    [[nodiscard]] std::vector<std::string> unlisted() const;
    // The unmarked ones whose name a run or the copy cannot use here, which
    // tonlist leaves out, with the reason.
    [[nodiscard]] std::vector<std::pair<std::string, companion::NameProblem>> unusable() const;
    // The unmarked files, whatever their names, that hold music only the
    // ffmpeg program decodes (M4A, WMA, ...), which tonlist leaves out
    // unless it converts them: read from their content.
    [[nodiscard]] std::vector<std::pair<std::string, SoundFormat>> decodedByFfmpegAlone() const;

    // The files of the folder that no program here can open by the name
    // the folder gives them, and why.
    struct Unreachable {
        std::string name;
        platform::NameTrouble trouble;
    };
    [[nodiscard]] const std::vector<Unreachable>& unreachable() const { return unreachable_; }

private:
    struct Sound {
        std::string form;
        std::string name;  // cppcheck-suppress unusedStructMember
        bool listed;       // cppcheck-suppress unusedStructMember
        bool soundName;    // cppcheck-suppress unusedStructMember
    };
    std::vector<Sound> sounds_;
    std::vector<Unreachable> unreachable_;
};

// Sounds of the folder that no run draws, told.
void warnAboutUnlisted(const FolderSounds& folderSounds, const CheckedFolder& place, const Output& out);
// A folder with neither list: tonlist writes one from its sounds.
void noListHere(const CheckedFolder& place, Output& out);

// ---- The warnings told (toncheck_warnings.cpp) ------------------------------

// The warnings about the entries' names.
void warnAboutEntries(std::string_view command, const EntryFindings& found, const CheckedFolder& place,
                      Output& out);
// The copy's verdict: toncopy refuses the line a run writes for these
// entries, so a login that draws one of them plays the old sound.
void tellCopyRefusals(std::uint32_t count, const EntryFindings& found, const CheckedFolder& place,
                      Output& out);

}  // namespace toncheck
