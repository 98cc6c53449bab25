// toncheck: says in plain words what a run of tonvale or tonvix in a folder
// will do, what will stop it and how to fix it. It reads the folder through
// the programs' own reader, list passes and read-back, so its verdict is the
// run's; it never writes, creates or changes a file and never runs anything.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "command_file.h"
#include "companion.h"
#include "error_stop.h"
#include "errors.h"
#include "field_reader.h"
#include "list_file.h"
#include "platform/platform.h"
#include "repeat_avoidance.h"
#include "replacement.h"
#include "command_line.h"
#include "copy_check.h"
#include "variant_profile.h"

namespace {

constexpr std::string_view usage =
    "Usage: toncheck [--quiet] [FOLDER]\n"
    "Check the folder (default: the current directory) for tonvale and tonvix: the\n"
    "list files tonvale.dat and tonvix.dat, the command files, and what a run will\n"
    "write. Every error a run would stop with is quoted as the run reports it, with\n"
    "its cause and its fix; traps that a run accepts without a word are warnings.\n"
    "Nothing is written or run.\n"
    "\n"
    "  --quiet    print only the problems\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when a run would succeed (warnings allowed), 1 when a run would\n"
    "stop with an error, 2 for bad usage or a folder that cannot be read.\n";

// How many entries are shown, and named in one warning.
constexpr std::uint32_t entriesShown = 100;
constexpr std::size_t namesPerWarning = 5;
// Sound files looked up; past this the check says it stopped.
constexpr std::uint32_t soundsLookedUp = 10000;
// From here on the count is called near its limit.
constexpr std::uint32_t nearCountLimit = 16000000;
// The raw bytes looked at for the line ends.
constexpr std::size_t lineEndSample = 65536;

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

std::string reportFor(const Failure& failure)
{
    std::string text{reportText(failure.number, failure.location).view()};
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
    void warning(std::string_view text) const { problem("warning: ", text); }
    // What matters only to cmd: a warning where cmd runs the command file,
    // a note where toncopy does.
    void cmdTrap(std::string_view text) const
    {
        if (platform::isWindows) {
            warning(text);
        } else {
            info("note: " + std::string{text});
        }
    }
    // `command`, when given, is a command line that carries the fix out,
    // given from where toncheck was started, in this system's shell.
    void stop(const Failure& failure, std::string_view cause, std::string_view fix,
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
    // A fault that no report describes: the run would hang or misbehave.
    void fault(std::string_view text)
    {
        stopped_ = true;
        problem("error: ", text);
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
        return lead + text_ + " and " + number(count_ - namesPerWarning) + " more";
    }

private:
    std::string text_;
    std::size_t count_ = 0;
};

// The folder named on the command line, or empty for the current one: the
// fixes name their files as a shell started where toncheck was reaches them.
std::string checkedFolder;

std::string inCheckedFolder(std::string_view name)
{
    return companion::inFolder(checkedFolder, name);
}

platform::FileKind kindOf(std::string_view name)
{
    platform::FileKind kind = platform::FileKind::absent;
    static_cast<void>(platform::lookUp(name, kind));
    return kind;
}

constexpr bool onWindows()
{
    return platform::isWindows;
}

// A command that writes a first command file of one line, in this system's
// shell: printf on Linux, echo in cmd (which ends the line with CR LF).
std::string firstCommandFileCommand(const VariantProfile& profile)
{
    const std::string line = std::string{commandformat::copyPrefix} + "none" +
                             std::string{commandformat::entrySeparator} +
                             std::string{profile.targetSoundName};
    const std::string path = companion::shellWord(inCheckedFolder(profile.commandFileName));
    return onWindows() ? "echo " + line + "> " + path : "printf '" + line + "\\r\\n' > " + path;
}

// What the raw bytes of the list show about its line ends, which the fields
// no longer tell: LF-only line ends make empty lines vanish.
struct LineEnds {
    bool bareLineFeeds = false;  // an LF without a CR before it
    bool emptyLines = false;     // two LFs in a row
};

LineEnds scanLineEnds(std::string_view name)
{
    LineEnds found;
    std::string sample;
    if (companion::readStart(name, lineEndSample, sample).failed()) {
        return found;
    }
    for (std::size_t i = 0; i < sample.size(); ++i) {
        if (sample[i] == '\n') {
            const char before = i > 0 ? sample[i - 1] : '\0';
            found.bareLineFeeds = found.bareLineFeeds || before != '\r';
            found.emptyLines = found.emptyLines || before == '\n';
        }
    }
    return found;
}

bool isSeparator(char byte)
{
    return byte == '/' || byte == '\\' || byte == ':';
}

void explainListFailure(const VariantProfile& profile, const Failure& failure,
                        const LineEnds& lineEnds, Output& out)
{
    const std::string list{profile.listFileName};
    const std::string lineEndNote =
        lineEnds.bareLineFeeds
            ? " This file has LF line ends: an empty line in it is skipped, not read as an "
              "empty field."
            : "";
    const std::string emptyFieldFix =
        " For an empty line in a file with LF line ends write \"\" or a single comma.";
    if (failure.number != ErrorNumber::dataEnded) {
        out.stop(failure,
                 list + ": " + companion::failureInWords(failure) + ".",
                 "check that " + list + " is a file you may read, on a working drive.");
        return;
    }
    switch (failure.location) {
    case ErrorLocation::listReadEntries:
        out.stop(failure, "the list has no end marker: no field is exactly `end`.",
                 "add a line holding `end` after the last entry, then the directory line and "
                 "the option line.");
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
                 "end every line of " + list + " with a line end.");
        return;
    }
}

// What a run reads back from the command file, read by the run's own code
// wherever that cannot wait. Returns false, with the stop made, when the
// run would stop there.
bool checkCommandFile(const VariantProfile& profile, PreviousChoice& previous, Output& out)
{
    const std::string command{profile.commandFileName};
    const std::string example = std::string{commandformat::copyPrefix} + "none" +
                                std::string{commandformat::entrySeparator} +
                                std::string{profile.targetSoundName};
    switch (kindOf(command)) {
    case platform::FileKind::pipe:
        out.fault(command + " is a named pipe: a run would wait on it for a writer. Make it a "
                            "plain file holding one line, for example `" + example + "`.");
        return false;
    case platform::FileKind::device:
        out.fault(command + " is a device: a run would read from it whatever it gives, and "
                            "may wait for ever. Make it a plain file holding one line, for "
                            "example `" + example + "`.");
        return false;
    default:
        break;
    }
    if (const Failure failure = readPreviousChoice(profile, previous); failure.failed()) {
        if (failure.number == ErrorNumber::fileNotFound) {
            out.stop(failure,
                     command + " does not exist; a run reads the previous choice back from it "
                               "before it draws.",
                     "create " + command + " with one line, for example `" + example + "`:",
                     firstCommandFileCommand(profile));
        } else if (failure.number == ErrorNumber::dataEnded) {
            out.stop(failure, command + " holds no complete line: it is empty, or its line has no "
                                        "line end.",
                     "write one line ended by a line end into " + command + ", for example `" +
                         example + "`:",
                     firstCommandFileCommand(profile));
        } else {
            out.stop(failure,
                     command + ": " +
                         companion::failureInWords(failure) + ".",
                     "make " + command + " a file you may read and write.");
        }
        return false;
    }
    return true;
}

// Whether a run replaces the command file or rewrites it in place, and what
// stops it at the open for writing: the replacement's own plan, asked
// without writing. Returns false, with the stop made, when the run stops.
bool checkReplacement(const VariantProfile& profile, InPlaceReason& inPlace, Output& out)
{
    const std::string command{profile.commandFileName};
    ReplacementPlan plan;
    const Failure failure =
        predictReplacement(command, Replacing::orRewriteInPlace, ErrorLocation::commandOpen, plan);
    if (failure.failed() && plan.target.writeRefusal.failed()) {
        const std::string path = companion::shellWord(inCheckedFolder(command));
        // Only the owner (or root) may change the bits; on Windows anyone
        // who may write the folder may clear the read-only attribute.
        const std::string fixing = onWindows() ? "attrib -r " + path
                                   : plan.target.ownerKept ? "chmod u+w " + path
                                                           : std::string{};
        out.stop(failure,
                 command + " cannot be written: " +
                     companion::failureInWords(failure) + ".",
                 "make " + command + " writable by the user who runs the program" +
                     (fixing.empty() ? std::string{" (its owner may)."} : std::string{":"}),
                 fixing);
        return false;
    }
    if (failure.failed()) {
        out.stop(failure,
                 command + " cannot be written: " +
                     companion::failureInWords(failure) + ".",
                 "make " + command + " a plain file that the user who runs the program may write.");
        return false;
    }
    inPlace = plan.inPlace;
    return true;
}

// Entries that toncopy refuses for one reason, and its words for the first.
struct CopyRefusals {
    EntryNumbers entries;
    std::string first;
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
    EntryNumbers leadingSlashes;
    // Indexed by CopyProblem: what toncopy does with each entry's line.
    std::array<CopyRefusals, static_cast<std::size_t>(CopyProblem::lookUpFailed) + 1> copies{};
    std::string targetRefused;  // the same for every entry, so told once
    std::uint32_t lookedUp = 0;
    bool otherThanPrevious = false;
    Field example;  // the first entry that differs from the previous choice
    bool haveExample = false;
};

// What toncopy does with the line a run writes for `entry`.
void checkTheCopy(std::uint32_t position, std::string_view entry, const ListHeader& header,
                  const VariantProfile& profile, EntryFindings& found)
{
    const bool quiet = isQuiet(profile, header.optionLine.view());
    const CopyCheck check =
        checkCopy(std::string{buildCommandLine(profile, entry, header.directoryLine.view(), quiet).view()} +
                  std::string{commandformat::lineEnd});
    switch (check.problem) {
    case CopyProblem::none:
    // Told by the warnings on the name and on the directory line.
    case CopyProblem::emptySource:
    case CopyProblem::ambiguousNames:
    case CopyProblem::targetFolderMissing:
        return;
    case CopyProblem::targetDirectory:
    case CopyProblem::targetNotRegular:
    case CopyProblem::targetFolderRefuses:
    case CopyProblem::targetUnwritable:
        found.targetRefused = check.message;
        return;
    case CopyProblem::drive:
        if (companion::startsWithDrive(header.directoryLine.view())) {
            return;
        }
        break;
    default:
        break;
    }
    CopyRefusals& refusals = found.copies[static_cast<std::size_t>(check.problem)];
    if (refusals.entries.empty()) {
        refusals.first = check.message;
    }
    refusals.entries.add(position);
}

void noteEntry(std::uint32_t position, std::string_view entry, const PreviousChoice* previous,
               const ListHeader& header, const VariantProfile& profile, EntryFindings& found)
{
    if (entry.empty()) {
        found.empty.add(position);
    }
    // Trailing blanks get a warning of their own.
    const std::string_view trimmed = entry.substr(0, entry.find_last_not_of(' ') + 1);
    if (trimmed.find_first_of(" ,") != std::string_view::npos) {
        found.blanksOrCommas.add(position);
    }
    if (!entry.empty() && entry.back() == ' ') {
        found.trailingBlanks.add(position);
    }
    if (std::any_of(entry.begin(), entry.end(), [](char byte) {
            return byte == '"' || static_cast<unsigned char>(byte) < 0x20;
        })) {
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
        found.leadingSlashes.add(position);
        break;
    case companion::CmdProblem::none:
        break;
    }
    if (entry.size() > PreviousChoice::capacity) {
        found.tooLongToReadBack.add(position);
    }
    if (entry.size() == Field::capacity) {
        found.longest.add(position);
    }
    if (previous == nullptr || choiceStands(entry, previous->view())) {
        found.otherThanPrevious = true;
        if (!found.haveExample) {
            found.example = Field{};
            found.example.append(entry);
            found.haveExample = true;
        }
    }
    if (!entry.empty() && found.lookedUp < soundsLookedUp) {
        ++found.lookedUp;
        checkTheCopy(position, entry, header, profile, found);
    }
}

// False when the list no longer reads as it did a moment before.
bool readEntries(const VariantProfile& profile, const ListHeader& header,
                 const PreviousChoice* previous, EntryFindings& found, const Output& out)
{
    const auto count = static_cast<std::uint32_t>(header.entryCount);
    EntryWalk walk;
    if (walk.start(profile, ErrorLocation::listOpen).failed()) {
        return false;
    }
    Field entry;
    for (std::uint32_t position = 1; position <= count; ++position) {
        if (walk.nextEntry(entry, ErrorLocation::listReadEntries).failed()) {
            return false;
        }
        if (position <= entriesShown) {
            const std::string shown = number(position);
            out.info(std::string(shown.size() < 3 ? 5 - shown.size() : 2, ' ') + shown + "  " +
                     companion::quoted(entry.view()));
        } else if (position == entriesShown + 1) {
            out.info("  ... and " + number(count - entriesShown) + " more");
        }
        noteEntry(position, entry.view(), previous, header, profile, found);
    }
    walk.abandon();
    return true;
}

void warnAboutEntries(const VariantProfile& profile, const EntryFindings& found, const Output& out)
{
    const std::string command{profile.commandFileName};
    if (!found.empty.empty()) {
        out.warning(found.empty.text() +
                    ": empty (a blank line in a file with CR LF line ends, or a stray comma): when "
                    "drawn, the command names no source and nothing useful is copied.");
    }
    if (!found.blanksOrCommas.empty()) {
        out.warning(found.blanksOrCommas.text() +
                    ": a blank or a comma in the name: the copy command writes names as they stand, so "
                    "source and target cannot be told apart (toncopy refuses it, cmd copies the "
                    "wrong files), and the previous choice read back from " + command +
                    " stops at the first blank, so such an entry can repeat. Rename the files "
                    "(tonlist leaves such names out).");
    }
    if (!found.trailingBlanks.empty()) {
        out.warning(found.trailingBlanks.text() +
                    ": blanks at the end, which stay part of the name. Remove them.");
    }
    if (!found.oddBytes.empty()) {
        // Windows names hold neither; where they can stand, they copy.
        out.cmdTrap(found.oddBytes.text() +
                    ": a control byte or a quotation mark in the name, written into the command as it "
                    "stands.");
    }
    if (!found.shellSpecials.empty()) {
        out.cmdTrap(found.shellSpecials.text() +
                    ": one of cmd's special characters (% & ^ | < > ( ) !) in the name (the first: " +
                    companion::quoted(found.firstShellSpecial) +
                    "): Windows' cmd, and Wine's, read them as their own syntax, and the copy "
                    "fails there. Run the command file with toncopy, or rename the files.");
    }
    if (!found.leadingSlashes.empty()) {
        out.cmdTrap(found.leadingSlashes.text() +
                    ": a / in the name, which Windows' cmd (and Wine's) reads as a switch: the "
                    "copy fails there. Run the command file with toncopy, or use \\ in the "
                    "name.");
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
    for (const CopyRefusals& refusals : found.copies) {
        if (!refusals.entries.empty()) {
            out.warning(refusals.entries.text() + ": toncopy refuses the command a run writes (the "
                        "first: " + refusals.first + "): the copy of such an entry fails.");
        }
    }
    if (!found.targetRefused.empty()) {
        out.warning("toncopy refuses every command a run writes: " + found.targetRefused +
                    ". The copy fails whatever is drawn.");
    }
}

void warnAboutDirectoryAndOption(const VariantProfile& profile, const ListHeader& header,
                                 bool quiet, Output& out)
{
    const std::string_view directory = header.directoryLine.view();
    const std::string target = std::string{directory} + std::string{profile.targetSoundName};
    if (directory.size() == Field::capacity) {
        out.warning("the directory line is " + number(Field::capacity) +
                    " bytes, the most a field holds: a longer one is cut and its rest is read "
                    "as the option line, so `quiet` after it is lost.");
    }
    if (!directory.empty() && !isSeparator(directory.back())) {
        out.warning("the directory line does not end with a path separator, so the target "
                    "name is glued onto it: " + companion::quoted(target) +
                    ". End it with \\ or /.");
    }
    switch (companion::directoryProblem(directory)) {
    case companion::NameProblem::blank:
        out.warning("the directory line holds a blank: the copy command then has more than two "
                    "names, so toncopy refuses it and cmd copies the wrong files. Use a folder "
                    "whose name has no blank.");
        break;
    case companion::NameProblem::shellSpecial:
        out.warning("the directory line holds one of cmd's special characters (% & ^ | < > ( ) !), "
                    "which Windows' cmd, and Wine's, read as their own syntax: the copy fails "
                    "there. Run the command file with toncopy, or use another folder.");
        break;
    default:
        break;
    }
    if (!directory.empty() && directory.front() == '/') {
        out.warning("the directory line starts with /, which Windows' cmd (and Wine's) reads "
                    "as a switch: the copy fails there. Run the command file with toncopy, or "
                    "use a relative directory or Z:\\... under Wine.");
    }
    if (!onWindows() && companion::startsWithDrive(directory)) {
        out.warning("the directory line starts with a drive letter: only a Windows shell (or "
                    "Wine's cmd) can run the command; toncopy refuses it on this system.");
    } else {
        const std::string local = companion::localName(target);
        const std::size_t slash = local.find_last_of(platform::pathSeparator);
        if (slash != std::string::npos && slash > 0 &&
            kindOf(local.substr(0, slash)) != platform::FileKind::directory) {
            out.warning("the target's directory " + companion::quoted(local.substr(0, slash)) +
                        " does not exist here: the copy fails.");
        }
    }
    const std::string_view option = header.optionLine.view();
    if (!quiet) {
        std::string folded;
        for (const char byte : option) {
            if (byte != ' ') {
                folded += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
            }
        }
        if (folded == profile.quietKeyword) {
            out.warning("the option line " + companion::quoted(option) + " is not exactly `" +
                        std::string{profile.quietKeyword} +
                        "`, so the run is not quiet: it shows the banner and writes no /Q.");
        }
    } else if (onWindows()) {
        // toncopy and Wine's cmd take the switch; Windows' own cmd.exe
        // documents none.
        out.warning("the run is quiet, so the command ends in /Q, which Windows' own cmd.exe "
                    "does not document: run the command file with `toncopy " +
                    std::string{profile.commandFileName} + "`.");
    }
}

// Checks one program's files. A list file that is absent is the caller's.
void checkProgram(const VariantProfile& profile, std::string_view program, Output& out)
{
    const std::string list{profile.listFileName};
    const std::string command{profile.commandFileName};
    out.begin(list + " (read by " + std::string{program} + ")", list);
    // The run's own code reads everything else; these it would wait on.
    switch (kindOf(list)) {
    case platform::FileKind::pipe:
        out.fault(list + " is a named pipe: a run would wait on it for a writer. Make it a "
                         "plain file.");
        return;
    case platform::FileKind::device:
        out.fault(list + " is a device: a run would read from it whatever it gives, and may "
                         "wait for ever. Make it a plain file.");
        return;
    default:
        break;
    }

    const LineEnds lineEnds = scanLineEnds(list);
    EntryWalk reader;
    ListHeader header;
    if (const Failure failure = readListHeader(profile, reader, header); failure.failed()) {
        explainListFailure(profile, failure, lineEnds, out);
        return;
    }
    if (const Failure failure = reader.finish(ErrorLocation::listClose); failure.failed()) {
        explainListFailure(profile, failure, lineEnds, out);
        return;
    }
    const auto count = static_cast<std::uint32_t>(header.entryCount);
    const bool quiet = isQuiet(profile, header.optionLine.view());

    // The previous choice is needed for the entries; what stops its read is
    // told after them, in the order of the run.
    PreviousChoice previous;
    const platform::FileKind commandKind = kindOf(command);
    const bool readBack = rotates(header.entryCount) &&
                          commandKind != platform::FileKind::pipe &&
                          commandKind != platform::FileKind::device &&
                          !readPreviousChoice(profile, previous).failed();

    out.info("entries (" + number(count) + (header.entryCount >= entryCountLimit ? " or more" : "") + "):");
    EntryFindings found;
    if (!readEntries(profile, header, readBack ? &previous : nullptr, found, out)) {
        out.fault(list + " changed while it was checked, or went away; check again.");
        return;
    }
    out.info("directory line: " + companion::quoted(header.directoryLine.view()));
    out.info("option line: " + companion::quoted(header.optionLine.view()) +
             (quiet ? " (quiet: no banner, the command ends in /Q)" : " (not quiet: the banner is shown)"));

    warnAboutEntries(profile, found, out);
    warnAboutDirectoryAndOption(profile, header, quiet, out);
    if (lineEnds.bareLineFeeds && lineEnds.emptyLines) {
        out.warning("the list has LF line ends and empty lines: in such a file empty lines are "
                    "skipped, not read as empty fields. Write an empty directory or option line "
                    "as \"\" or a single comma, or use CR LF line ends.");
    }
    if (count >= nearCountLimit) {
        out.warning("the list holds " + number(count) +
                    (header.entryCount >= entryCountLimit ? " or more" : "") +
                    " entries; the count stops at 16,777,216, and entries past that are never "
                    "drawn.");
    }
    if (!rotates(header.entryCount)) {
        out.warning(std::string{count == 0 ? "the list has no entry" : "the list has one entry"} +
                    ": a run " + (quiet ? "" : "shows the banner and ") + "ends without writing " +
                    command + ". Add a second entry to rotate.");
        out.info("verdict: a run succeeds and writes nothing.");
        return;
    }
    if (!checkCommandFile(profile, previous, out)) {
        return;
    }
    InPlaceReason inPlace = InPlaceReason::none;
    if (!checkReplacement(profile, inPlace, out)) {
        return;
    }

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
    const std::string writes =
        inPlace == InPlaceReason::none
            ? "replaces " + command + " (a new file takes its place)"
            : "rewrites " + command + " in place, because " +
                  std::string{inPlaceReasonText(inPlace)};
    out.info("verdict: a run succeeds and " + writes + ", copying one of " + number(count) +
             " entries over " +
             companion::quoted(std::string{header.directoryLine.view()} +
                               std::string{profile.targetSoundName}) +
             ".");
}

struct Program {
    const VariantProfile* profile;
    std::string_view name;
};

constexpr companion::OptionSpec options[] = {{"--quiet", {}}};
const companion::CommandLineSpec commandLine{"toncheck", usage, options, "folder"};

}  // namespace

int main(int argc, char** argv)
{
    platform::prepareProcess();
    companion::Arguments arguments;
    int status = companion::succeeded;
    if (!companion::readCommandLine(commandLine, argc, argv, arguments, status)) {
        return status;
    }
    const bool problemsOnly = arguments.has("--quiet");
    if (arguments.haveOperand) {
        checkedFolder = arguments.operand;
        if (const int entered = companion::enterFolder("toncheck", arguments.operand);
            entered != companion::succeeded) {
            return entered;
        }
    }

    const std::array<Program, 2> programs = {{{&tonvaleProfile, "tonvale"}, {&tonvixProfile, "tonvix"}}};
    Output out{problemsOnly};
    bool foundOne = false;
    for (const Program& program : programs) {
        const platform::FileKind kind = kindOf(program.profile->listFileName);
        if (kind == platform::FileKind::absent) {
            continue;
        }
        if (foundOne) {
            out.gap();
        }
        foundOne = true;
        checkProgram(*program.profile, program.name, out);
    }
    if (!foundOne) {
        out.begin("this folder", "toncheck");
        out.stop(failureAt(ErrorNumber::fileNotFound, ErrorLocation::listOpen),
                 "neither tonvale.dat nor tonvix.dat is here, and a run reads its list file "
                 "from the current directory.",
                 "write the list file: the sound files one per line, then `end`, the directory "
                 "line and the option line. Or run toncheck in (or on) the folder that holds it.");
    }
    return companion::finish("toncheck",
                             out.stopped() ? companion::failed : companion::succeeded);
}
