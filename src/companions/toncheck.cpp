// toncheck: says in plain words what a run of tonvale or tonvix in a folder
// will do, what will stop it, whether the copy it writes will be carried
// out, and how to fix what stands in the way. It reads the folder through
// the programs' own reader, list passes and read-back, and toncopy's own
// reading of the line a run writes, so its verdict is theirs; it never
// writes, creates or changes a file and never runs anything.

#include <algorithm>
#include <array>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "command_file.h"
#include "command_line.h"
#include "companion.h"
#include "copy_check.h"
#include "error_stop.h"
#include "errors.h"
#include "field_reader.h"
#include "list_file.h"
#include "platform/platform.h"
#include "repeat_avoidance.h"
#include "replacement.h"
#include "conversion_mark.h"
#include "sound_format.h"
#include "sound_head.h"
#include "variants/variant_profile.h"

namespace {

constexpr std::string_view usage =
    "Usage: toncheck [--quiet] [--all] [FOLDER]\n"
    "Check the folder (default: the current directory) for tonvale and tonvix: the\n"
    "list files tonvale.dat and tonvix.dat, the command files, what a run will\n"
    "write, and whether toncopy carries the copy out for every entry. Every error a\n"
    "run would stop with is quoted as the run reports it, with its cause and its\n"
    "fix; traps that a run accepts without a word are warnings. Nothing is written\n"
    "or run.\n"
    "\n"
    "  --quiet    print only the problems\n"
    "  --all      show every entry, and name every entry and sound a warning is\n"
    "             about, not only the first few\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when a run would succeed and toncopy would carry out the copy\n"
    "it writes, whichever entry is drawn (warnings allowed); 1 when a run would stop\n"
    "with an error or a copy would fail; 2 for bad usage or a folder that cannot be\n"
    "entered.\n";

constexpr std::string_view program = "toncheck";

// How many entries are shown, and named in one warning, unless --all asks
// for every one; and how the rest are seen.
std::uint32_t entriesShown = 100;
std::size_t namesPerWarning = 5;
constexpr std::string_view seeTheRest = " (toncheck --all names them)";
// From here on the count is called near its limit.
constexpr std::uint32_t nearCountLimit = 16000000;
// The raw bytes looked at for the line ends.
constexpr std::size_t lineEndSample = 65536;
constexpr char substitute = '\x1a';

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

std::string reportFor(const StepResult& failure)
{
    std::string text{reportText(failure.status.number, failure.location).view()};
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return "\"" + text + "\"";
}

// What is printed, in the order found. With --quiet only the problems, each
// with the list file it concerns.
class Output {
public:
    explicit Output(bool problemsOnly) : problemsOnly_(problemsOnly) {}

    // `subject` heads the lines that follow; with --quiet `name` leads each
    // problem instead.
    void begin(std::string_view subject, std::string_view name)
    {
        name_ = name;
        if (!problemsOnly_) {
            companion::printOut(std::string{subject} + ":\n");
        }
    }
    void info(std::string_view text) const
    {
        if (!problemsOnly_) {
            companion::printOut("  " + std::string{text} + "\n");
        }
    }
    void gap() const
    {
        if (!problemsOnly_) {
            companion::printOut("\n");
        }
    }
    void warning(std::string_view text, std::string_view command = {}) const
    {
        problem("warning: ", text);
        if (!command.empty()) {
            problem("    run: ", command);
        }
    }
    // What matters only to cmd: a warning where cmd runs the command file,
    // a note where toncopy does.
    void cmdTrap(std::string_view text) const
    {
        if constexpr (platform::isWindows) {
            warning(text);
        } else {
            info("note: " + std::string{text});
        }
    }
    // `command`, when given, is a command line that carries the fix out,
    // given from where toncheck was started, in this system's shell.
    void stop(const StepResult& failure, std::string_view cause, std::string_view fix,
              std::string_view command = {})
    {
        stopped_ = true;
        problem("error: ", "a run stops with " + reportFor(failure));
        problem("  cause: ", cause);
        problem("  fix: ", fix);
        if (!command.empty()) {
            problem("    run: ", command);
        }
    }
    // A fault that no report describes: the run or the copy fails, or
    // would hang, or toncheck cannot tell.
    void fault(std::string_view text, std::string_view command = {})
    {
        stopped_ = true;
        problem("error: ", text);
        if (!command.empty()) {
            problem("    run: ", command);
        }
    }
    [[nodiscard]] bool stopped() const { return stopped_; }

private:
    void problem(std::string_view kind, std::string_view text) const
    {
        const std::string lead = problemsOnly_ ? name_ + ": " : std::string{"  "};
        companion::printOut(lead + std::string{kind} + std::string{text} + "\n");
    }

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
    [[nodiscard]] std::string text() const
    {
        const std::string lead = count_ == 1 ? "entry " : "entries ";
        if (count_ <= namesPerWarning) {
            return lead + text_;
        }
        return lead + text_ + " and " + number(count_ - namesPerWarning) + " more" +
               std::string{seeTheRest};
    }

private:
    std::string text_;
    std::size_t count_ = 0;
};

// The folder checked, as named on the command line (empty: the current
// one): the fixes name their files as a shell started where toncheck was
// reaches them. And the folder's names, read once for every look-up of a
// name in another case.
struct Place {
    std::string folder;
    FolderListing listing;

    [[nodiscard]] std::string path(std::string_view name) const
    {
        return companion::shellWord(companion::inFolder(folder, name));
    }
};

// What lies at a name, and the name as the folder spells it; the name as
// given when nothing is there.
Status lookUpSpelled(std::string_view name, platform::FileKind& kind, std::string& found)
{
    found = name;
    const Status status = platform::lookUp(name, kind, &found);
    if (status.failed() || kind == platform::FileKind::absent ||
        kind == platform::FileKind::unreachable) {
        found = name;
    }
    return status;
}

// A look-up that fails is told: toncheck cannot say what a run does there.
std::string cannotLookUp(std::string_view name, Status status)
{
    return std::string{name} + " cannot be looked up: " + companion::failureOn(status, name) +
           ". What a run does here cannot be told; check that the folder may be read, on a "
           "working drive.";
}

// A command that writes a first command file of one line, in this system's
// shell: printf on Linux, echo in cmd (which ends the line with CR LF).
std::string firstCommandFileCommand(const VariantProfile& profile, const Place& place)
{
    const std::string line{placeholderCommandLine(profile).view()};
    const std::string path = place.path(profile.commandFileName);
    return platform::isWindows ? "echo " + line + "> " + path
                               : "printf '" + line + "\\r\\n' > " + path;
}

// What the raw bytes of the list show, which the fields no longer tell:
// LF-only line ends make empty lines vanish, and a Ctrl+Z ends the data.
struct RawBytes {
    bool bareLineFeeds = false;  // an LF without a CR before it
    bool emptyLines = false;     // two LFs in a row
    bool haveSubstitute = false;
    std::uint64_t substituteAt = 0;  // the first 0x1A's offset
};

RawBytes scanRawBytes(std::string_view name)
{
    RawBytes found;
    platform::File file;
    if (platform::openForReading(name, file).failed()) {
        return found;
    }
    std::string block(lineEndSample, '\0');
    std::uint64_t offset = 0;
    char before = '\0';
    for (;;) {
        std::size_t got = 0;
        if (platform::readBlock(file, reinterpret_cast<unsigned char*>(block.data()), block.size(),
                                got)
                .failed()) {
            break;
        }
        // Only the first block tells the line ends; past it, the data's end
        // alone is looked for, a block at a time.
        for (std::size_t i = 0; offset == 0 && i < got; ++i) {
            const char byte = block[i];
            if (byte == '\n') {
                found.bareLineFeeds = found.bareLineFeeds || before != '\r';
                found.emptyLines = found.emptyLines || before == '\n';
            }
            before = byte;
        }
        if (const std::size_t at = std::string_view{block.data(), got}.find(substitute);
            at != std::string_view::npos) {
            found.haveSubstitute = true;
            found.substituteAt = offset + at;
        }
        offset += got;
        if (got < block.size() || found.haveSubstitute) {
            break;
        }
    }
    file.closeQuietly();
    return found;
}

// True for a field a hand meant as the end marker: `end` in another case,
// with blanks or quotes about it, with two letters swapped, or one letter
// off.
bool nearlyEndMarker(std::string_view field)
{
    if (isEndMarker(field) || field.size() > 16) {
        return false;
    }
    std::string bare;
    for (const char byte : field) {
        if (byte != ' ' && byte != '"' && byte != '\t') {
            bare += ascii::lower(byte);
        }
    }
    if (bare == endMarker) {
        return true;
    }
    std::string sorted = bare;
    std::sort(sorted.begin(), sorted.end());
    if (sorted == "den") {
        return true;
    }
    // One letter added, left out or changed.
    const std::string_view marker = endMarker;
    const auto oneOff = [](std::string_view longer, std::string_view shorter) {
        for (std::size_t skip = 0; skip < longer.size(); ++skip) {
            if (std::string{longer.substr(0, skip)} + std::string{longer.substr(skip + 1)} ==
                shorter) {
                return true;
            }
        }
        return false;
    };
    if (bare.size() == marker.size() + 1) {
        return oneOff(bare, marker);
    }
    if (bare.size() + 1 == marker.size()) {
        return oneOff(marker, bare);
    }
    if (bare.size() == marker.size()) {
        std::size_t differ = 0;
        for (std::size_t i = 0; i < bare.size(); ++i) {
            if (bare[i] != marker[i]) {
                ++differ;
            }
        }
        return differ == 1;
    }
    return false;
}

// Reads the fields of a list that has no end marker as the run does, to
// tell how many it read and which nearly was the marker.
std::string fieldsWithoutAnEnd(const VariantProfile& profile)
{
    EntryWalk walk{companion::listBlock()};
    if (walk.start(profile).failed()) {
        return {};
    }
    Field field;
    bool marker = false;
    std::uint32_t count = 0;
    std::string nearMisses;
    std::size_t named = 0;
    while (!walk.next(field, marker).failed() && !marker &&
           count < countCeiling) {
        ++count;
        if (nearlyEndMarker(field.view()) && named < namesPerWarning) {
            nearMisses += (named == 0 ? "" : ", ") + std::string{"field "} + number(count) + " " +
                          companion::quoted(field.view());
            ++named;
        }
    }
    walk.abandon();
    std::string text = "it read " + companion::grouped(count) + (count == 1 ? " field" : " fields") +
                       " before the data ended";
    if (!nearMisses.empty()) {
        text += "; nearly the marker, but not exactly `end`: " + nearMisses;
    }
    return text;
}

// True for what the programs never open in a sticky folder that others
// may write: another user's link or named pipe.
bool refusedThere(platform::FileKind kind)
{
    return kind == platform::FileKind::refusedLink || kind == platform::FileKind::refusedPipe;
}

// The cause and fix of a stop at a list or command file that is such.
void stopAtRefused(const StepResult& failure, const std::string& name, platform::FileKind kind,
                   // cppcheck-suppress constParameter ; a stop marks the output stopped
                   Output& out)
{
    const std::string fix =
        kind == platform::FileKind::refusedLink
            ? "put the file itself at " + name + ", or a link made by the user who runs the "
              "program or by the folder's owner."
            : "put a plain file at " + name + ", made by the user who runs the program.";
    out.stop(failure, name + " " + std::string{companion::kindInWords(kind)} + ".", fix);
}

void explainListFailure(const VariantProfile& profile, std::string_view list,
                        platform::FileKind kind, const StepResult& failure, const RawBytes& raw,
                        Output& out)
{
    const std::string name{list};
    if (refusedThere(kind) && failure.location == ErrorLocation::listOpen) {
        stopAtRefused(failure, name, kind, out);
        return;
    }
    if (failure.status.number != ErrorNumber::dataEnded) {
        out.stop(failure, name + ": " + companion::failureOn(failure.status, name) + ".",
                 "check that " + name + " is a file you may read, on a working drive.");
        return;
    }
    const std::string lineEndNote =
        raw.bareLineFeeds
            ? " This file has LF line ends: an empty line in it is skipped, not read as an "
              "empty field."
            : "";
    const std::string emptyFieldFix =
        " For an empty line in a file with LF line ends write \"\" or a single comma.";
    if (raw.haveSubstitute) {
        // The reader takes the byte for the end of the data, as the old
        // systems that wrote it meant.
        out.stop(failure,
                 "the byte 0x1A (Ctrl+Z) at offset " + companion::grouped(raw.substituteAt) +
                     " of " + name + " ends the list's data there: nothing after it is read.",
                 "remove that byte (an editor that shows control characters finds it), so that "
                 "the end marker, the directory line and the option line after it are read.");
        return;
    }
    switch (failure.location) {
    case ErrorLocation::listReadEntries:
        out.stop(failure,
                 "the list has no end marker: no field is exactly `end`; " +
                     fieldsWithoutAnEnd(profile) + ".",
                 "add a line holding exactly `end` (lower case, nothing else) after the last "
                 "entry, then the directory line and the option line.");
        return;
    case ErrorLocation::listReadDirectory:
        out.stop(failure, "the list ends right after `end`: there is no directory line." + lineEndNote,
                 "add the directory line (empty for the current folder) and the option line, "
                 "each ended by a line end." + emptyFieldFix);
        return;
    case ErrorLocation::listReadOption:
        out.stop(failure,
                 "the list ends before the option line is complete: it is missing, or it is the "
                 "last bytes of the file with no line end after it." + lineEndNote,
                 "end the option line (`quiet`, or an empty line) with a line end." + emptyFieldFix);
        return;
    default:
        out.stop(failure, "the list ended before a field was complete.",
                 "end every line of " + name + " with a line end.");
        return;
    }
}

// What a run reads back from the command file, read by the run's own code
// wherever that cannot wait. Returns false, with the stop made, when the
// run would stop there, or hang.
bool checkCommandFile(const VariantProfile& profile, std::string_view command,
                      platform::FileKind kind, const Place& place, PreviousChoice& previous,
                      Output& out)
{
    const std::string name{command};
    const std::string example{placeholderCommandLine(profile).view()};
    switch (kind) {
    case platform::FileKind::pipe:
        out.fault(name + " is a named pipe: a run would wait on it for a writer. Make it a "
                         "plain file holding one line, for example `" + example + "`.");
        return false;
    case platform::FileKind::device:
        out.fault(name + " is a device: a run reads from it whatever it gives (it may wait for "
                         "ever) and writes its line into it, and toncopy reads no command from "
                         "it, so the copy fails. Make it a plain file holding one line, for "
                         "example `" + example + "`.");
        return false;
    default:
        break;
    }
    if (const StepResult failure = readPreviousChoice(profile, previous); failure.failed()) {
        if (failure.status.number == ErrorNumber::fileNotFound) {
            out.stop(failure,
                     name + " does not exist; a run reads the previous choice back from it "
                            "before it draws.",
                     "create " + name + " with one line, for example `" + example + "`:",
                     firstCommandFileCommand(profile, place));
        } else if (failure.status.number == ErrorNumber::dataEnded) {
            out.stop(failure, name + " holds no complete line: it is empty, or its line has no "
                                     "line end.",
                     "write one line ended by a line end into " + name + ", for example `" +
                         example + "`:",
                     firstCommandFileCommand(profile, place));
        } else if (refusedThere(kind) && failure.location == ErrorLocation::previousOpen) {
            stopAtRefused(failure, name, kind, out);
        } else if (companion::folderNotListed(failure.status)) {
            out.stop(failure, name + ": " + companion::failureOn(failure.status, name) + ".",
                     "let the user who runs the program read the folder, or create " + name +
                         " with one line, for example `" + example + "`:",
                     firstCommandFileCommand(profile, place));
        } else {
            out.stop(failure, name + ": " + companion::failureOn(failure.status, name) + ".",
                     "make " + name + " a file you may read and write.");
        }
        return false;
    }
    return true;
}

// Whether a run replaces the command file or rewrites it in place, and what
// stops it at the open for writing: the replacement's own plan, asked
// without writing. Returns false, with the stop made, when the run stops.
bool checkReplacement(const VariantProfile& profile, std::string_view command,
                      const Place& place, ReplacementPlan& plan, Output& out)
{
    const std::string name{command};
    // The run stops at its open for writing with whatever refuses it.
    const StepResult failure =
        resultAt(ErrorLocation::commandOpen,
           predictReplacement(profile.commandFileName, Replacing::orRewriteInPlace, plan));
    if (failure.failed() && plan.target.writeLock != platform::WriteLock::none) {
        out.stop(failure, name + " " + std::string{companion::writeLockText(plan.target.writeLock)} +
                              ".",
                 "take the attribute away (root may):",
                 companion::writeUnlockCommand(plan.target.writeLock, place.path(command)));
        return false;
    }
    if (!failure.failed() && plan.target.writesMeet.failed()) {
        // In place, the line and its line end go in the first write.
        const std::string reached{plan.target.path.view()};
        out.stop(resultAt(ErrorLocation::commandWriteLine, plan.target.writesMeet),
                 name + " leads to " + companion::quoted(reached) +
                     ", which takes no byte written: " +
                     companion::failureOn(plan.target.writesMeet, reached) + ".",
                 "put a plain file holding one line in its place, for example `" +
                     std::string{placeholderCommandLine(profile).view()} + "`:",
                 "rm " + place.path(command) + " && " + firstCommandFileCommand(profile, place));
        return false;
    }
    if (failure.failed() && plan.target.writeRefusal.failed()) {
        const std::string path = place.path(command);
        // Only the owner (or root) may change the bits; on Windows anyone
        // who may write the folder may clear the read-only attribute.
        const std::string fixing = platform::isWindows ? "attrib -r " + path
                                   : plan.target.ownerCanBeKept ? "chmod u+w " + path
                                                           : std::string{};
        out.stop(failure, name + " cannot be written: " + companion::failureOn(failure.status, name) + ".",
                 "make " + name + " writable by the user who runs the program" +
                     (fixing.empty() ? std::string{" (its owner may)."} : std::string{":"}),
                 fixing);
        return false;
    }
    if (failure.failed()) {
        out.stop(failure, name + " cannot be written: " + companion::failureOn(failure.status, name) + ".",
                 "make " + name + " a plain file that the user who runs the program may write.");
        return false;
    }
    return true;
}

// A command file that is, or leads to, a list file (a link, a second hard
// link): the run writes its line over that list, which is then no list,
// so every later run that reads it stops.
// cppcheck-suppress constParameter ; a fault marks the output stopped
void warnAboutAListReplaced(std::string_view command, const ReplacementPlan& plan, Output& out)
{
    const std::string_view reached = plan.target.path.view();
    for (const VariantProfile* other : {&tonvaleProfile, &tonvixProfile}) {
        platform::FileKind kind = platform::FileKind::absent;
        std::string list;
        if (lookUpSpelled(other->listFileName, kind, list).failed() ||
            kind != platform::FileKind::regular || !platform::sameFile(reached, list)) {
            continue;
        }
        out.fault(std::string{command} + " is, or leads to, the list file " + list +
                  ": a run writes its command line over the list, so the list is lost and every "
                  "later run of " + std::string{other->programName} +
                  " stops with an error. Make " + std::string{command} + " a file of its own.");
        return;
    }
}

// Entries whose copy toncopy refuses for one reason, and its words for the
// first.
struct CopyRefusals {
    EntryNumbers entries;
    std::string first;
};

// What toncopy does with the line a run writes for each entry: its source
// is looked up for each, its target (the same for all) once.
struct CopyVerdicts {
    std::string commandFile;  // the one a run writes the line into
    std::array<CopyRefusals, static_cast<std::size_t>(CopyProblem::lookUpFailed) + 1> refusals{};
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

void noteTheCopy(std::uint32_t position, std::string_view line, Place& place,
                 CopyVerdicts& verdicts);

// Returns the source as the copy names it when the source is there to be
// read, else "".
const std::string& checkTheCopy(std::uint32_t position, std::string_view line, Place& place,
                                CopyVerdicts& verdicts)
{
    // The same line as the entry before gets the same verdict: a list of
    // millions of empty entries is checked at the speed of its reading.
    if (verdicts.haveLast && line == verdicts.lastLine) {
        verdicts.opened = OpenedSource{};
        if (verdicts.lastProblem != CopyProblem::none) {
            verdicts.refusals[static_cast<std::size_t>(verdicts.lastProblem)].entries.add(position);
            ++verdicts.refused;
        } else if (verdicts.target.refused()) {
            ++verdicts.refused;
        }
        return verdicts.lastSource;
    }
    verdicts.haveLast = true;
    verdicts.lastLine = line;
    noteTheCopy(position, line, place, verdicts);
    return verdicts.lastSource;
}

// What toncopy makes of one line a run writes, up to its source, into
// `check`; the target, the same for every line, is checked once, in
// `verdicts`.
void checkLine(std::string_view line, Place& place, CopyCheck& check,
               OpenedSource* opened = nullptr)
{
    readCommandLine(line, check);
    if (check.refused()) {
        return;
    }
    if (opened != nullptr) {
        checkSource(check, place.listing, *opened);
    } else {
        checkSource(check, place.listing);
    }
}

// checkTheCopy's own check of a line not seen just before, which sets the
// source it names in verdicts.lastSource ("" when it is not there to be
// read). The words of a refusal are made once for each kind, for its first
// entry.
void noteTheCopy(std::uint32_t position, std::string_view line, Place& place,
                 CopyVerdicts& verdicts)
{
    verdicts.lastProblem = CopyProblem::none;
    CopyCheck& check = verdicts.scratch;
    checkLine(line, place, check, &verdicts.opened);
    std::string& source = verdicts.lastSource;
    source.clear();
    if (!check.refused()) {
        source = check.source;
        if (!verdicts.targetChecked) {
            verdicts.target = check;
            checkTarget(verdicts.target, verdicts.commandFile);
            verdicts.targetChecked = true;
            platform::FileKind kind = platform::FileKind::absent;
            verdicts.targetExists = !platform::lookUp(check.target, kind).failed() &&
                                    kind == platform::FileKind::regular;
            if (verdicts.targetExists) {
                verdicts.targetIdentity = platform::identityOf(check.target);
            }
        }
        if (verdicts.target.refused()) {
            ++verdicts.refused;
            return;
        }
        if (verdicts.targetExists) {
            checkNotSameFile(check, verdicts.opened.identity, verdicts.targetIdentity);
        }
    }
    if (!check.refused()) {
        return;
    }
    verdicts.opened = OpenedSource{};
    CopyRefusals& refusals = verdicts.refusals[static_cast<std::size_t>(check.problem)];
    if (refusals.entries.empty()) {
        CopyCheck told;
        checkLine(line, place, told);
        if (!told.refused() && verdicts.targetExists) {
            checkNotSameFile(told);
        }
        refusals.first = copyProblemText(told);
    }
    refusals.entries.add(position);
    ++verdicts.refused;
    verdicts.lastProblem = check.problem;
}

// The sound files of the folder, each under its name's lower-case form,
// marked as the entries name them: what is left unmarked no run draws.
class FolderSounds {
public:
    explicit FolderSounds(const VariantProfile& profile)
    {
        std::vector<platform::FolderEntry> entries;
        if (platform::listFolderEntries(entries).failed()) {
            return;
        }
        for (platform::FolderEntry& entry : entries) {
            std::string& name = entry.name;
            if (companion::isProgramFile(name) ||
                platform::sameName(name, profile.targetSoundName)) {
                continue;
            }
            if (entry.trouble != platform::NameTrouble::none) {
                // No list can name it, whatever it holds (a device's name
                // need not end as a sound's): told once, as tonlist tells
                // it, never opened.
                unreachable_.push_back({std::move(name), entry.trouble});
                continue;
            }
            // Music that only ffmpeg decodes has names of every kind: the
            // rest are kept too, for it.
            const bool soundName = companion::isSoundName(name);
            std::string form = ascii::lower(name);
            sounds_.push_back({std::move(form), std::move(name), false, soundName});
        }
        std::sort(unreachable_.begin(), unreachable_.end(),
                  [](const Unreachable& a, const Unreachable& b) { return a.name < b.name; });
        std::sort(sounds_.begin(), sounds_.end(),
                  [](const Sound& a, const Sound& b) { return a.form < b.form; });
    }

    // An entry names a sound of this folder when it has no folder part;
    // an open takes it in any case of a-z.
    void mark(std::string_view entry)
    {
        if (sounds_.empty() || entry.find_first_of("/\\") != std::string_view::npos) {
            return;
        }
        const std::string form = ascii::lower(entry);
        auto at = std::lower_bound(sounds_.begin(), sounds_.end(), form,
                                   [](const Sound& sound, const std::string& wanted) {
                                       return sound.form < wanted;
                                   });
        for (; at != sounds_.end() && at->form == form; ++at) {
            at->listed = true;
        }
    }

    // The unmarked ones a list could hold: a usable name, holding a sound
    // the login player plays, as tonlist would list it.
    [[nodiscard]] std::vector<std::string> unlisted() const
    {
        std::vector<std::string> names;
        for (const Sound& sound : sounds_) {
            companion::SoundHead head;
            if (!sound.listed && sound.soundName &&
                companion::nameProblem(sound.name) == companion::NameProblem::none &&
                !companion::readSoundHead(sound.name, head).failed() &&
                companion::listedAsItIs(head.format)) {
                names.push_back(sound.name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The unmarked ones whose name a run or the copy cannot use here, which
    // tonlist leaves out, with the reason.
    [[nodiscard]] std::vector<std::pair<std::string, companion::NameProblem>> unusable() const
    {
        std::vector<std::pair<std::string, companion::NameProblem>> names;
        for (const Sound& sound : sounds_) {
            if (const companion::NameProblem problem = companion::nameProblem(sound.name);
                !sound.listed && sound.soundName && problem != companion::NameProblem::none) {
                names.emplace_back(sound.name, problem);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The unmarked files, whatever their names, that hold music only the
    // ffmpeg program decodes (M4A, WMA, ...), which tonlist leaves out
    // unless it converts them: read from their content.
    [[nodiscard]] std::vector<std::pair<std::string, SoundFormat>> decodedByFfmpegAlone() const
    {
        std::vector<std::pair<std::string, SoundFormat>> found;
        const auto look = [&](const std::string& name) {
            companion::SoundHead head;
            if (companion::nameProblem(name) == companion::NameProblem::none &&
                !companion::readSoundHead(name, head).failed() && readByFfmpegAlone(head.format)) {
                found.emplace_back(name, head.format);
            }
        };
        for (const Sound& sound : sounds_) {
            if (!sound.listed) {
                look(sound.name);
            }
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& one, const auto& other) { return one.first < other.first; });
        return found;
    }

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

// What the entries hold, from one pass over them with the run's reader.
struct EntryFindings {
    EntryNumbers empty;
    EntryNumbers blanksOrCommas;
    EntryNumbers trailingBlanks;
    EntryNumbers oddBytes;
    EntryNumbers tooLongToReadBack;
    EntryNumbers longest;
    EntryNumbers shellSpecials;
    std::string firstShellSpecial;
    EntryNumbers slashes;
    EntryNumbers devices;
    EntryNumbers otherCharacters;  // to cmd, in its code page
    std::string firstOtherCharacters;
    EntryNumbers pastPathLimit;    // the source's path, for cmd
    CopyVerdicts copies;
    EntryNumbers silent;  // what they hold the login player refuses
    std::string firstSilent;
    EntryNumbers unconvertible;  // of those, what no conversion reads
    std::string firstUnconvertible;
    EntryNumbers needFfmpeg;     // of those, what only the ffmpeg program, not installed, reads
    std::string firstNeedFfmpeg;
    EntryNumbers long_;   // play for more than a login's length
    std::string firstLong;
    EntryNumbers unreadable;  // their first bytes could not be read
    std::string firstUnreadable;
    bool otherThanPrevious = false;
    Field example;  // the first entry that differs from the previous choice
    bool haveExample = false;
    FolderSounds* folderSounds = nullptr;
};

// A copy's settings as its mark states them, in the options that ask for
// them.
std::string copySettingsInWords(const sound::Settings& settings)
{
    std::string text;
    if (settings.seconds) {
        std::string seconds = std::to_string(*settings.seconds);
        seconds.erase(seconds.find_last_not_of('0') + 1);
        if (seconds.back() == '.') {
            seconds.pop_back();
        }
        text += "--seconds " + seconds;
    }
    if (settings.level) {
        text += std::string{text.empty() ? "" : " "} + "--level";
    }
    return text.empty() ? "whole, not leveled" : text;
}

std::string loudnessInWords(double value)
{
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%.1f", value));
    return text;
}

// True when tonlist --convert here decodes, through the ffmpeg program,
// what libsndfile does not read: Linux, and the program installed.
bool ffmpegHere()
{
    std::string path;
    return !platform::isWindows && platform::findProgram("ffmpeg", path);
}

// What the source of an entry holds, as the login player reads it, its
// length, and the settings and loudness of a copy that tonlist made; empty
// when it cannot be read. A silent entry, and one that plays for long, are
// noted.
std::string noteFormat(std::uint32_t position, const std::string& source, EntryFindings& found)
{
    if (source.empty()) {
        return {};
    }
    companion::SoundHead sound;
    OpenedSource& opened = found.copies.opened;
    if (const Status status = opened.failure.failed() ? opened.failure
                              : opened.file.isOpen()
                                  ? companion::readSoundHead(opened.file, opened.size, sound)
                                  : companion::readSoundHead(source, sound);
        status.failed()) {
        // What the copy would carry out cannot be told: never a pass.
        std::string why =
            "cannot be read: " + (status.systemCode == 0 ? std::string{companion::kindInWords(sound.kind)}
                                                         : companion::failureOn(status, source));
        if (found.unreadable.empty()) {
            found.firstUnreadable = companion::quoted(source) + " " + why;
        }
        found.unreadable.add(position);
        return why;
    }
    const SoundFormat& format = sound.format;
    std::string text = soundFormatText(format);
    const std::string length = companion::lengthInWords(format);
    if (!length.empty()) {
        text += ", " + length;
    }
    if (const std::optional<sound::ConversionMark> mark = sound::readConversionMark(sound.head, format, "tonlist")) {
        // Its source is drawn through it: listed, in effect.
        if (found.folderSounds != nullptr && source.find_first_of("/\\") == std::string::npos) {
            found.folderSounds->mark(mark->source);
        }
        text += "; a copy that " + mark->program + " made of " + companion::quoted(mark->source) + ", " +
                (mark->settings.seconds || mark->settings.level ? "with " : "") +
                copySettingsInWords(mark->settings);
        if (mark->loudness) {
            text += ", " + loudnessInWords(*mark->loudness) + " LUFS";
        }
        if (mark->truePeak) {
            text += ", true peak " + loudnessInWords(*mark->truePeak) + " dBTP";
        }
    }
    const Player player = systemPlayer(platform::isWindows);
    if (const PlayProblem problem = playProblem(format, player); problem != PlayProblem::none) {
        if (found.silent.empty()) {
            found.firstSilent = companion::quoted(source) + ": " +
                                (problem == PlayProblem::format ? soundFormatText(format)
                                                                : playProblemText(format, problem, player));
        }
        found.silent.add(position);
        if (readByFfmpegAlone(format)) {
            if (!ffmpegHere()) {
                if (found.needFfmpeg.empty()) {
                    found.firstNeedFfmpeg = companion::quoted(source) + ": " + soundFormatText(format) +
                                            "; `" + companion::ffmpegCommand({}, source, companion::firstCopyName(source)) +
                                            "`";
                }
                found.needFfmpeg.add(position);
            }
        } else if (!libsndfileReads(format)) {
            if (found.unconvertible.empty()) {
                const std::string lacks = libsndfileLacksText(format);
                found.firstUnconvertible = companion::quoted(source) + ": " + soundFormatText(format) +
                                           (lacks.empty() ? "" : " (" + lacks + ")");
            }
            found.unconvertible.add(position);
        }
    } else if (const std::optional<double> seconds = soundSeconds(format);
               seconds && *seconds > companion::longestLoginSound) {
        if (found.long_.empty()) {
            found.firstLong = companion::quoted(source) + ", " + length;
        }
        found.long_.add(position);
    }
    return text;
}

// Returns what the entry's sound holds, in words, or "".
std::string noteEntry(std::uint32_t position, std::string_view entry,
                      const PreviousChoice* previous, const ListHeader& header,
                      const VariantProfile& profile, Place& place, EntryFindings& found)
{
    if (entry.empty()) {
        found.empty.add(position);
    }
    // Trailing blanks get a warning of their own. One pass over the bytes,
    // a table look-up each: a long list asks this of every entry.
    const std::size_t trimmed = entry.find_last_not_of(' ') + 1;
    static constexpr auto kinds = [] {
        std::array<unsigned char, 256> table{};
        table[' '] = table[','] = 1;  // blank or comma
        table['"'] = 2;               // odd: a quotation mark or a control byte
        for (int byte = 0; byte < 0x20; ++byte) {
            table[static_cast<std::size_t>(byte)] = 2;
        }
        return table;
    }();
    unsigned seen = 0;
    for (std::size_t at = 0; at < trimmed; ++at) {
        seen |= kinds[static_cast<unsigned char>(entry[at])];
    }
    const bool blankOrComma = (seen & 1U) != 0;
    const bool odd = (seen & 2U) != 0;
    if (blankOrComma) {
        found.blanksOrCommas.add(position);
    }
    if (trimmed < entry.size()) {
        found.trailingBlanks.add(position);
    }
    if (odd) {
        found.oddBytes.add(position);
    }
    switch (companion::cmdProblem(entry)) {
    case companion::CmdProblem::special:
        if (found.shellSpecials.empty()) {
            found.firstShellSpecial = entry;
        }
        found.shellSpecials.add(position);
        break;
    case companion::CmdProblem::slash:
        found.slashes.add(position);
        break;
    case companion::CmdProblem::none:
        break;
    }
    if (platform::isDeviceName(entry)) {
        found.devices.add(position);
    }
    if (platform::cmdReadsOtherCharacters(entry)) {
        if (found.otherCharacters.empty()) {
            found.firstOtherCharacters = entry;
        }
        found.otherCharacters.add(position);
    }
    if constexpr (platform::isWindows) {
        // cmd meets the limit of the system's calls; toncopy's own look-up
        // says what it meets.
        if (!entry.empty() && !platform::pathFits(entry)) {
            found.pastPathLimit.add(position);
        }
    }
    if (entry.size() > PreviousChoice::capacity) {
        found.tooLongToReadBack.add(position);
    }
    if (entry.size() == Field::capacity) {
        found.longest.add(position);
    }
    if (found.folderSounds != nullptr) {
        found.folderSounds->mark(entry);
    }
    if (previous == nullptr || choiceStands(entry, previous->view())) {
        found.otherThanPrevious = true;
        if (!found.haveExample) {
            found.example = Field{};
            found.example.append(entry);
            found.haveExample = true;
        }
    }
    const bool quiet = isQuiet(profile, header.optionLine.view());
    const std::string& source = checkTheCopy(
        position, buildCommandLine(profile, entry, header.directoryLine.view(), quiet).view(), place,
        found.copies);
    return noteFormat(position, source, found);
}

// False when the list no longer reads as it did a moment before.
bool readEntries(const VariantProfile& profile, const ListHeader& header,
                 const PreviousChoice* previous, Place& place, EntryFindings& found,
                 const Output& out)
{
    const auto count = static_cast<std::uint32_t>(header.entryCount);
    EntryWalk walk{companion::listBlock()};
    if (walk.start(profile).failed()) {
        return false;
    }
    Field entry;
    for (std::uint32_t position = 1; position <= count; ++position) {
        if (walk.nextEntry(entry).failed()) {
            walk.abandon();
            return false;
        }
        const std::string format =
            noteEntry(position, entry.view(), previous, header, profile, place, found);
        if (position <= entriesShown) {
            const std::string shown = number(position);
            out.info(std::string(shown.size() < 3 ? 5 - shown.size() : 2, ' ') + shown + "  " +
                     companion::quoted(entry.view()) + (format.empty() ? "" : "  " + format));
        } else if (position == entriesShown + 1) {
            out.info("  ... and " + number(count - entriesShown) +
                     " more (toncheck --all shows them)");
        }
    }
    walk.abandon();
    return true;
}

// What cmd's copy and toncopy do with a name that Windows takes for a
// device; `what` is the name as the sentence calls it.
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
    return "passes the system's path limit (MAX_PATH: 260 characters, its end included): cmd's "
           "copy fails there (\"File name is too long\" or \"The filename or extension is too "
           "long\").";
}

void warnAboutEntries(std::string_view command, const EntryFindings& found, const Output& out)
{
    if (!found.empty.empty()) {
        out.warning(found.empty.text() +
                    ": empty (a blank line in a file with CR LF line ends, or a stray comma): when "
                    "drawn, the command names no source and nothing is copied.");
    }
    if (!found.blanksOrCommas.empty()) {
        out.warning(found.blanksOrCommas.text() +
                    ": a blank or a comma in the name: the copy command writes names as they stand, so "
                    "source and target cannot be told apart (toncopy refuses a blank, cmd reads "
                    "a blank or a comma as parting names and copies the wrong files), and the "
                    "previous choice read back from " + std::string{command} +
                    " stops at the first blank or comma, so such an entry can repeat. Rename the "
                    "files (tonlist leaves such names out).");
    }
    if (!found.trailingBlanks.empty()) {
        out.warning(found.trailingBlanks.text() +
                    ": blanks at the end, which stay part of the name: the copy command then has a "
                    "name more, and toncopy refuses it. Remove them.");
    }
    if (!found.oddBytes.empty()) {
        // Windows names hold neither; where they can stand, they copy.
        out.cmdTrap(found.oddBytes.text() +
                    ": a control byte or a quotation mark in the name, written into the command as it "
                    "stands.");
    }
    if (!found.shellSpecials.empty()) {
        out.cmdTrap(found.shellSpecials.text() +
                    ": one of cmd's special characters (" +
                    std::string{companion::cmdSpecialCharactersText} + ") in the name (the first: " +
                    companion::quoted(found.firstShellSpecial) +
                    "): Windows' cmd, and Wine's, read them as their own syntax (a copy joins "
                    "files at a + and parts names at a ; or =), and the copy fails there or "
                    "copies something else. Run the command file with toncopy, or rename the "
                    "files.");
    }
    if (!found.slashes.empty()) {
        out.cmdTrap(found.slashes.text() +
                    ": a / in the name, which Windows' cmd (and Wine's) reads as a switch wherever it "
                    "stands: the copy fails there. Run the command file with toncopy, or write the "
                    "name with \\.");
    }
    if (!found.devices.empty()) {
        out.cmdTrap(found.devices.text() + ": " + deviceNameText("name") +
                    ". Rename the files" +
                    (platform::isWindows ? " (tonlist leaves such names out)."
                                         : " before the list goes to Windows (tonlist notes "
                                           "such names)."));
    }
    if (!found.otherCharacters.empty()) {
        out.cmdTrap(found.otherCharacters.text() + ": bytes outside ASCII in the name (the first: " +
                    companion::quoted(found.firstOtherCharacters) + "), " +
                    otherCharactersText("file") +
                    " Run the command file with toncopy, or rename the files in ASCII.");
    }
    if (!found.pastPathLimit.empty()) {
        out.cmdTrap(found.pastPathLimit.text() + ": the source's path, written out in full, " +
                    pathLimitText() + " Move the folder nearer the drive's root, or shorten "
                    "the names.");
    }
    if (!found.tooLongToReadBack.empty()) {
        out.warning(found.tooLongToReadBack.text() + ": longer than " +
                    number(PreviousChoice::capacity) + " bytes: the previous choice read back "
                    "is cut, so it is not recognised and can repeat.");
    }
    if (!found.longest.empty()) {
        out.warning(found.longest.text() + ": " + number(Field::capacity) +
                    " bytes long, the most a field holds: a longer name is cut into several "
                    "entries.");
    }
}

// tonlist's command for this folder, from where toncheck was started.
std::string tonlistCommand(std::string_view options, const Place& place)
{
    return "tonlist " + std::string{options} +
           (place.folder.empty() ? std::string{} : " " + companion::shellWord(place.folder));
}

// Sounds added to the folder after its list was written are never drawn
// until the list names them.
void warnAboutUnlisted(const FolderSounds& folderSounds, const Place& place, const Output& out)
{
    const auto& unreachable = folderSounds.unreachable();
    if (!unreachable.empty()) {
        // The names of each trouble, the first few, then the trouble once.
        std::string names;
        for (const platform::NameTrouble trouble :
             {platform::NameTrouble::notSpelled, platform::NameTrouble::refusedCharacter,
              platform::NameTrouble::trailingDotOrBlank, platform::NameTrouble::device}) {
            std::string these;
            std::size_t count = 0;
            for (const auto& sound : unreachable) {
                if (sound.trouble == trouble && count++ < namesPerWarning) {
                    these += (these.empty() ? "" : ", ") + companion::quoted(sound.name);
                }
            }
            if (count > namesPerWarning) {
                these += " and " + number(count - namesPerWarning) + " more" +
                         std::string{seeTheRest};
            }
            if (count > 0) {
                names += (names.empty() ? "" : "; ") + these + ": " +
                         platform::nameTroubleText(trouble);
            }
        }
        out.warning(number(unreachable.size()) +
                    (unreachable.size() == 1 ? " file" : " files") +
                    " in the folder cannot be listed, so no run draws " +
                    (unreachable.size() == 1 ? "it: " : "them: ") + names +
                    ". Rename them on the system that made them.");
    }
    if (const auto unusable = folderSounds.unusable(); !unusable.empty()) {
        // The names of each problem, the first few, then the problem once,
        // in the order the table tells them.
        std::string names;
        std::vector<companion::NameProblem> problems;
        for (const auto& [name, problem] : unusable) {
            if (std::find(problems.begin(), problems.end(), problem) == problems.end()) {
                problems.push_back(problem);
            }
        }
        std::sort(problems.begin(), problems.end());
        for (const companion::NameProblem problem : problems) {
            std::string these;
            std::size_t count = 0;
            for (const auto& [name, its] : unusable) {
                if (its == problem && count++ < namesPerWarning) {
                    these += (these.empty() ? "" : ", ") + companion::quoted(name);
                }
            }
            if (count > namesPerWarning) {
                these += " and " + number(count - namesPerWarning) + " more" +
                         std::string{seeTheRest};
            }
            names += (names.empty() ? "" : "; ") + these + ": " + companion::nameProblemText(problem);
        }
        // Told as tonlist tells it, a note: no run meets them.
        out.info("note: " + number(unusable.size()) +
                 (unusable.size() == 1 ? " sound file" : " sound files") +
                 " in the folder " + (unusable.size() == 1 ? "has a name" : "have names") +
                 " that a run or the copy cannot use here, so tonlist leaves " +
                 (unusable.size() == 1 ? "it" : "them") + " out: " + names + ". Rename them, or let tonlist --convert list copies under usable names.");
    }
    if (const auto music = folderSounds.decodedByFfmpegAlone(); !music.empty()) {
        std::string names;
        for (std::size_t at = 0; at < music.size() && at < namesPerWarning; ++at) {
            names += (at == 0 ? "" : ", ") + companion::quoted(music[at].first) + " (" +
                     soundFormatText(music[at].second) + ")";
        }
        if (music.size() > namesPerWarning) {
            names += " and " + number(music.size() - namesPerWarning) + " more" + std::string{seeTheRest};
        }
        const bool one = music.size() == 1;
        const std::string what = number(music.size()) + (one ? " file" : " files") + " in the folder " +
                                 (one ? "holds" : "hold") + " music that only the ffmpeg program decodes, "
                                 "which no login player plays and no run draws: " + names;
        if (ffmpegHere()) {
            out.info("note: " + what + ". tonlist lists 16-bit PCM WAV copies of " + (one ? "it" : "them") +
                     " with: " + tonlistCommand("--convert --force", place));
        } else {
            const std::string& first = music.front().first;
            out.info("note: " + what + ". " +
                     (platform::isWindows ? std::string{}
                                          : "ffmpeg is not installed here: install it (Debian: apt install "
                                            "ffmpeg) and run " + tonlistCommand("--convert --force", place) +
                                            ", or ") +
                     "make a 16-bit PCM WAV of each (the first: `" +
                     companion::ffmpegCommand(place.folder, first, companion::firstCopyName(first)) +
                     "`) and list those.");
        }
    }
    const std::vector<std::string> unlisted = folderSounds.unlisted();
    if (unlisted.empty()) {
        return;
    }
    std::string names;
    for (std::size_t at = 0; at < unlisted.size() && at < namesPerWarning; ++at) {
        names += (at == 0 ? "" : ", ") + companion::quoted(unlisted[at]);
    }
    if (unlisted.size() > namesPerWarning) {
        names += " and " + number(unlisted.size() - namesPerWarning) + " more" +
                 std::string{seeTheRest};
    }
    out.warning(number(unlisted.size()) + (unlisted.size() == 1 ? " sound file" : " sound files") +
                    " in the folder " + (unlisted.size() == 1 ? "is" : "are") +
                    " not in the list, so no run draws " +
                    (unlisted.size() == 1 ? "it: " : "them: ") + names +
                    ". To list every sound of the folder (after adding sounds, for one):",
                tonlistCommand("--force", place));
}

// The copy's verdict: toncopy refuses the line a run writes for these
// entries, so a login that draws one of them plays the old sound.
void tellCopyRefusals(std::uint32_t count, const EntryFindings& found, const Place& place,
                      Output& out)
{
    const CopyVerdicts& verdicts = found.copies;
    if (!found.silent.empty()) {
        out.fault(found.silent.text() + ": a login that draws one is silent: the login sound "
                  "player refuses what it holds (the first: " + found.firstSilent + "); it plays "
                  "8- or 16-bit PCM WAV" + (platform::isWindows ? "" : " and Ogg Vorbis") +
                  " with a header it takes. Convert them to 16-bit PCM WAV and list those; for a "
                  "list of every sound in the folder, tonlist does both" +
                  (platform::isWindows ? " on Linux (this build converts nothing)." : ":"),
                  platform::isWindows ? std::string{} : tonlistCommand("--convert --force", place));
    }
    if (!found.unconvertible.empty()) {
        out.info("note: " + found.unconvertible.text() + ": no conversion reads what " +
                 (found.unconvertible.text().rfind("entry ", 0) == 0 ? "it holds" : "they hold") +
                 " (the first: " + found.firstUnconvertible + "): tonlist --convert leaves " +
                 (found.unconvertible.text().rfind("entry ", 0) == 0 ? "it" : "them") +
                 " out; make a 16-bit PCM WAV from the original with another tool, or take " +
                 (found.unconvertible.text().rfind("entry ", 0) == 0 ? "it" : "them") + " out of the list.");
    }
    if (!found.needFfmpeg.empty()) {
        const bool one = found.needFfmpeg.text().rfind("entry ", 0) == 0;
        out.info("note: " + found.needFfmpeg.text() + ": only the ffmpeg program decodes what " +
                 (one ? "it holds" : "they hold") + " (the first: " + found.firstNeedFfmpeg + ")" +
                 (platform::isWindows ? "" : ", and it is not installed here: install ffmpeg (Debian: apt "
                                             "install ffmpeg) and tonlist --convert --force lists 16-bit PCM "
                                             "WAV copies,") +
                 " or make a 16-bit PCM WAV of " + (one ? "it" : "each") + " with ffmpeg and list that.");
    }
    if (!found.long_.empty()) {
        out.info("note: " + found.long_.text() + ": play" + (found.long_.text().rfind("entry ", 0) == 0 ? "s" : "") +
                 " for more than " + number(static_cast<std::uint64_t>(companion::longestLoginSound)) +
                 " seconds at each login (the first: " + found.firstLong + "); tonlist --convert "
                 "--seconds N --force lists copies of the first N seconds of each, faded out.");
    }
    if (!found.unreadable.empty()) {
        out.fault(found.unreadable.text() + ": the copy fails: the sound cannot be read (the "
                  "first: " + found.firstUnreadable + "). Check that it is a file the user who "
                  "runs toncopy may read, on a working drive.");
    }
    if (verdicts.target.refused()) {
        out.fault("the copy fails whatever is drawn: toncopy refuses every command a run writes: " +
                  copyProblemText(verdicts.target) + ".");
    }
    for (std::size_t problem = 0; problem < verdicts.refusals.size(); ++problem) {
        const CopyRefusals& refusals = verdicts.refusals[problem];
        if (refusals.entries.empty()) {
            continue;
        }
        const std::string text = refusals.entries.text() +
                                 ": the copy fails: toncopy refuses the command a run writes (the "
                                 "first: " + refusals.first + ").";
        if (static_cast<CopyProblem>(problem) == CopyProblem::sourceMissing) {
            out.fault(text + " Put the sound there, or let the list name what the folder holds:",
                      tonlistCommand("--force", place));
        } else {
            out.fault(text);
        }
    }
    if (verdicts.refused == 0 && found.unreadable.empty()) {
        const InPlaceReason inPlace = verdicts.target.inPlace;
        out.info("copy: toncopy carries out the command a run writes, for each of the " +
                 companion::grouped(count) + " entries" +
                 (inPlace == InPlaceReason::none
                      ? std::string{}
                      : ", rewriting " + companion::quoted(verdicts.target.target) +
                            " in place, because " + std::string{inPlaceReasonText(inPlace)}) +
                 ".");
    }
}

void warnAboutDirectoryAndOption(const VariantProfile& profile, const ListHeader& header,
                                 bool quiet, std::string_view command, const Output& out)
{
    const std::string_view directory = header.directoryLine.view();
    const std::string target = std::string{directory} + std::string{profile.targetSoundName};
    if (directory.size() == Field::capacity) {
        out.warning("the directory line is " + number(Field::capacity) +
                    " bytes, the most a field holds: a longer one is cut and its rest is read "
                    "as the option line, so `quiet` after it is lost.");
    }
    const char last = directory.empty() ? '/' : directory.back();
    if (last != '/' && last != '\\' && last != ':') {
        out.warning("the directory line does not end with a path separator, so the target "
                    "name is glued onto it: " + companion::quoted(target) +
                    ". End it with \\ or /.");
    }
    // Every trap of the line is told, not the first alone.
    if (directory.find(' ') != std::string_view::npos) {
        out.warning("the directory line holds a blank: the copy command then has more than two "
                    "names, so toncopy refuses it and cmd copies the wrong files. Use a folder "
                    "whose name has no blank.");
    }
    if (directory.find_first_of(companion::cmdSpecialCharacters) != std::string_view::npos) {
        out.cmdTrap("the directory line holds one of cmd's special characters (" +
                    std::string{companion::cmdSpecialCharactersText} +
                    "), which Windows' cmd, and Wine's, read as their own syntax: the copy "
                    "fails there. Run the command file with toncopy, or use another folder.");
    }
    if (directory.find('/') != std::string_view::npos) {
        out.cmdTrap("the directory line holds a /, which Windows' cmd (and Wine's) reads as a "
                    "switch wherever it stands: the copy fails there. Run the command file with "
                    "toncopy, or write the directory with \\.");
    }
    if (platform::isDeviceName(target)) {
        out.cmdTrap("the directory line makes a device of the target: " +
                    deviceNameText("target " + companion::quoted(target)) +
                    ". End the directory line with a path separator, or use another folder.");
    }
    if (platform::cmdReadsOtherCharacters(directory)) {
        out.cmdTrap("the directory line holds bytes outside ASCII, " + otherCharactersText("folder") +
                    " Run the command file with toncopy, or use a folder named in ASCII.");
    }
    if (platform::isWindows && !platform::pathFits(target)) {
        out.cmdTrap("the directory line gives a target whose path, written out in full, " +
                    std::string{pathLimitText()} + " Use a folder nearer the drive's root.");
    }
    if (!platform::isWindows && companion::startsWithDrive(directory)) {
        out.warning("the directory line starts with a drive letter: only a Windows shell (or "
                    "Wine's cmd) can run the command; toncopy refuses it on this system.");
    }
    const std::string_view option = header.optionLine.view();
    if (!quiet) {
        std::string folded;
        for (const char byte : option) {
            if (byte != ' ') {
                folded += ascii::lower(byte);
            }
        }
        if (folded == profile.quietKeyword) {
            out.warning("the option line " + companion::quoted(option) + " is not exactly `" +
                        std::string{profile.quietKeyword} +
                        "`, so the run is not quiet: it shows the banner and writes no /Q.");
        }
    } else if (platform::isWindows) {
        // toncopy and Wine's cmd take the switch; Windows' own cmd.exe
        // documents none.
        out.warning("the run is quiet, so the command ends in /Q, which Windows' own cmd.exe "
                    "does not document: run the command file with `toncopy " +
                    std::string{command} + "`.");
    }
}

// Checks one program's files, the list file found as `list`.
void checkProgram(const VariantProfile& profile, std::string_view list,
                  platform::FileKind listKind, Place& place, Output& out)
{
    const std::string listName{list};
    out.begin(listName + " (read by " + std::string{profile.programName} + ")", listName);
    // The run's own code reads everything else; these it would wait on.
    switch (listKind) {
    case platform::FileKind::pipe:
        out.fault(listName + " is a named pipe: a run would wait on it for a writer. Make it a "
                             "plain file.");
        return;
    case platform::FileKind::device:
    case platform::FileKind::fullDevice:
        out.fault(listName + " is a device: a run would read from it whatever it gives, and may "
                             "wait for ever. Make it a plain file.");
        return;
    default:
        break;
    }
    platform::FileKind commandKind = platform::FileKind::absent;
    std::string command;
    if (const Status status = lookUpSpelled(profile.commandFileName, commandKind, command);
        status.failed()) {
        if (!companion::folderNotListed(status)) {
            out.fault(cannotLookUp(profile.commandFileName, status));
            return;
        }
        // Not there as written: the run's own read-back tells, in its turn,
        // where the run stops for want of the folder's listing.
        commandKind = platform::FileKind::absent;
    }

    const RawBytes raw = scanRawBytes(profile.listFileName);
    EntryWalk reader{companion::listBlock()};
    ListHeader header;
    if (const StepResult failure = readListHeader(profile, reader, header); failure.failed()) {
        explainListFailure(profile, listName, listKind, failure, raw, out);
        return;
    }
    if (const StepResult failure = resultAt(ErrorLocation::listClose, reader.finish()); failure.failed()) {
        explainListFailure(profile, listName, listKind, failure, raw, out);
        return;
    }
    const auto count = static_cast<std::uint32_t>(header.entryCount);
    const bool quiet = isQuiet(profile, header.optionLine.view());

    // The previous choice is needed for the entries; what stops its read is
    // told after them, in the order of the run.
    PreviousChoice previous;
    const bool readBack = !isShortList(header.entryCount) &&
                          commandKind != platform::FileKind::pipe &&
                          commandKind != platform::FileKind::device &&
                          !readPreviousChoice(profile, previous).failed();

    out.info("entries (" + number(count) + (countAtCeiling(header.entryCount) ? " or more" : "") + "):");
    EntryFindings found;
    found.copies.commandFile = command;
    FolderSounds folderSounds{profile};
    found.folderSounds = &folderSounds;
    if (!readEntries(profile, header, readBack ? &previous : nullptr, place, found, out)) {
        out.fault(listName + " changed while it was checked, or went away; check again.");
        return;
    }
    out.info("directory line: " + companion::quoted(header.directoryLine.view()));
    out.info("option line: " + companion::quoted(header.optionLine.view()) +
             (quiet ? " (quiet: no banner, the command ends in /Q)" : " (not quiet: the banner is shown)"));

    warnAboutEntries(command, found, out);
    warnAboutUnlisted(folderSounds, place, out);
    warnAboutDirectoryAndOption(profile, header, quiet, command, out);
    if (raw.bareLineFeeds && raw.emptyLines) {
        out.warning("the list has LF line ends and empty lines: in such a file empty lines are "
                    "skipped, not read as empty fields. Write an empty directory or option line "
                    "as \"\" or a single comma, or use CR LF line ends.");
    }
    if (raw.haveSubstitute) {
        out.warning("the byte 0x1A (Ctrl+Z) at offset " + companion::grouped(raw.substituteAt) +
                    " ends the list's data there: nothing after it is read.");
    }
    if (count >= nearCountLimit) {
        out.warning("the list holds " + number(count) +
                    (countAtCeiling(header.entryCount) ? " or more" : "") +
                    " entries; the count stops at " + companion::grouped(countCeiling) +
                    ", and entries past that are never drawn.");
    }
    if (isShortList(header.entryCount)) {
        out.warning(std::string{count == 0 ? "the list has no entry" : "the list has one entry"} +
                    ": a run " + (quiet ? "" : "shows the banner and ") + "ends without writing " +
                    command + ". Add a second entry to rotate.");
        out.info("verdict: a run succeeds and writes nothing.");
        return;
    }
    if (!checkCommandFile(profile, command, commandKind, place, previous, out)) {
        return;
    }
    ReplacementPlan plan;
    if (!checkReplacement(profile, command, place, plan, out)) {
        return;
    }
    warnAboutAListReplaced(command, plan, out);

    // When every entry equals the previous choice, the run writes it again.
    const std::string_view example = found.haveExample ? found.example.view() : previous.view();
    out.info("command line, for one entry: " +
             companion::quoted(buildCommandLine(profile, example,
                                                header.directoryLine.view(), quiet)
                                   .view()));
    out.info("previous choice (read back from " + command + "): " +
             companion::quoted(previous.view()));
    if (!found.otherThanPrevious) {
        out.warning("every entry equals the previous choice, so each run writes it again.");
    }
    // The file the replacement reaches, in the case the folder spells it,
    // unless a link leads elsewhere.
    const std::string replaced = platform::sameName(plan.target.path.view(), command)
                                     ? std::string{plan.target.path.view()}
                                     : command;
    const std::string writes =
        plan.inPlace == InPlaceReason::none
            ? "replaces " + replaced + " (a new file takes its place)"
            : "rewrites " + replaced + " in place, because " +
                  std::string{inPlaceReasonText(plan.inPlace)};
    out.info("verdict: a run succeeds and " + writes + ", copying one of " + number(count) +
             " entries over " +
             companion::quoted(std::string{header.directoryLine.view()} +
                               std::string{profile.targetSoundName}) +
             ".");
    tellCopyRefusals(count, found, place, out);
}

// A folder with neither list: tonlist writes one from its sounds.
void noListHere(const Place& place, Output& out)
{
    out.begin("this folder", program);
    std::vector<std::string> names;
    const bool haveSounds =
        !platform::listFolder(names).failed() &&
        std::any_of(names.begin(), names.end(),
                    [](const std::string& name) { return companion::isSoundName(name); });
    // Songs as people have them (M4A, FLAC, MP3) play only as copies: a
    // list of the folder needs --convert unless two play as they are.
    std::size_t playing = 0;
    for (const std::string& name : names) {
        companion::SoundHead head;
        if (playing < 2 && companion::isSoundName(name) && !companion::readSoundHead(name, head).failed() &&
            companion::listedAsItIs(head.format)) {
            ++playing;
        }
    }
    const std::string tonlist = std::string{playing < 2 && haveSounds ? "tonlist --convert" : "tonlist"} +
                                (place.folder.empty() ? std::string{} : " " + companion::shellWord(place.folder));
    out.stop(resultAt(ErrorLocation::listOpen, failedWith(ErrorNumber::fileNotFound)),
             "neither tonvale.dat nor tonvix.dat is here, and a run reads its list file "
             "from the current directory.",
             haveSounds ? "let tonlist write the list of the sound files here, and the first "
                          "command file:"
                        : "write the list file: the sound files one per line, then `end`, the "
                          "directory line and the option line (tonlist does it for a folder of "
                          "sound files). Or run toncheck in (or on) the folder that holds it.",
             haveSounds ? tonlist : std::string{});
}

constexpr companion::OptionForm options[] = {{"--quiet", {}}, {"--all", {}}};
const companion::CommandLineForm commandLine{program, usage, options, "folder",
                                             companion::OperandKind::folder};

int checkFolder(const companion::Arguments& arguments)
{
    Place place;
    if (arguments.haveOperand) {
        place.folder = arguments.operand;
    }

    Output out{arguments.has("--quiet")};
    if (arguments.has("--all")) {
        entriesShown = std::numeric_limits<std::uint32_t>::max();
        namesPerWarning = std::numeric_limits<std::size_t>::max();
    }
    struct Looked {
        const VariantProfile* profile;
        Status status;
        platform::FileKind kind = platform::FileKind::absent;
        std::string list;
    };
    std::array<Looked, 2> lists{{{&tonvaleProfile, {}, {}, {}}, {&tonvixProfile, {}, {}, {}}}};
    bool listFound = false;
    for (Looked& looked : lists) {
        looked.status = lookUpSpelled(looked.profile->listFileName, looked.kind, looked.list);
        listFound = listFound || (!looked.status.failed() && looked.kind != platform::FileKind::absent);
    }
    bool foundOne = false;
    for (const Looked& looked : lists) {
        const std::string& list = looked.list;
        if (looked.status.failed()) {
            if (foundOne) {
                out.gap();
            }
            foundOne = true;
            out.begin(list, list);
            const std::string why = list + " is " + companion::failureOn(looked.status, list);
            if (!companion::folderNotListed(looked.status)) {
                out.fault(cannotLookUp(list, looked.status));
            } else if (listFound) {
                // The other program's list is here: what this one's run
                // would meet is all there is to say of it.
                out.warning(why + ". A run of " + std::string{looked.profile->programName} +
                            " here stops with " +
                            reportFor(resultAt(ErrorLocation::listOpen, looked.status)) + ".");
            } else {
                out.stop(resultAt(ErrorLocation::listOpen, looked.status), why + ".",
                         "let the user who runs the program read the folder, or give " + list +
                             " this very name.");
            }
            continue;
        }
        if (looked.kind == platform::FileKind::absent) {
            continue;
        }
        if (foundOne) {
            out.gap();
        }
        foundOne = true;
        checkProgram(*looked.profile, list, looked.kind, place, out);
    }
    if (!foundOne) {
        noListHere(place, out);
    }
    return out.stopped() ? companion::failed : companion::succeeded;
}

}  // namespace

int main(int argc, char** argv)
{
    return companion::runCompanion(commandLine, argc, argv, checkFolder);
}
