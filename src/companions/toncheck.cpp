// toncheck: says in plain words what a run of tonvale or tonvix in a folder
// will do, what will stop it, whether the copy it writes will be carried
// out, and how to fix what stands in the way. It reads the folder through
// the programs' own reader, list passes and read-back, and toncopy's own
// reading of the line a run writes, so its verdict is theirs; it never
// writes, creates or changes a file and never runs anything.
//
// This file walks a program's files in the order of a run; toncheck.h
// names the file of each step.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "command_file.h"
#include "companions/command_line.h"
#include "companions/companion.h"
#include "errors.h"
#include "error_stop.h"
#include "list_file.h"
#include "platform/companion_platform.h"
#include "repeat_avoidance.h"
#include "replacement.h"
#include "companions/toncheck.h"
#include "variants/variant_profile.h"

namespace toncheck {

std::string reportFor(const StepResult& failure)
{
    std::string text{reportText(failure.status.number, failure.location).view()};
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return "\"" + text + "\"";
}

void Output::begin(std::string_view subject, std::string_view name)
{
    name_ = name;
    if (!problemsOnly_) {
        companion::printOut(std::string{subject} + ":\n");
    }
}

void Output::info(std::string_view text) const
{
    if (!problemsOnly_) {
        companion::printOut("  " + std::string{text} + "\n");
    }
}

void Output::gap() const
{
    if (!problemsOnly_) {
        companion::printOut("\n");
    }
}

void Output::warning(std::string_view text, std::string_view command) const
{
    problem("warning: ", text);
    if (!command.empty()) {
        problem("    run: ", command);
    }
}

void Output::cmdTrap(std::string_view text) const
{
    if constexpr (platform::isWindows) {
        warning(text);
    } else {
        info("note: " + std::string{text});
    }
}

void Output::stop(const StepResult& failure, std::string_view cause, std::string_view fix,
                  std::string_view command)
{
    stopped_ = true;
    problem("error: ", "a run stops with " + reportFor(failure));
    problem("  cause: ", cause);
    problem("  fix: ", fix);
    if (!command.empty()) {
        problem("    run: ", command);
    }
}

void Output::fault(std::string_view text, std::string_view command)
{
    stopped_ = true;
    problem("error: ", text);
    if (!command.empty()) {
        problem("    run: ", command);
    }
}

void Output::tell(const Told& told)
{
    switch (told.how) {
    case Telling::warning:
        warning(told.text, told.command);
        break;
    case Telling::cmdTrap:
        cmdTrap(told.text);
        break;
    case Telling::note:
        info("note: " + told.text);
        break;
    case Telling::fault:
        fault(told.text, told.command);
        break;
    }
}

void Output::problem(std::string_view kind, std::string_view text) const
{
    const std::string lead = problemsOnly_ ? name_ + ": " : std::string{"  "};
    companion::printOut(lead + std::string{kind} + std::string{text} + "\n");
}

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

std::string cannotLookUp(std::string_view name, Status status)
{
    return std::string{name} + " cannot be looked up: " + companion::failureOn(status, name) +
           ". What a run does here cannot be told; check that the folder may be read, on a "
           "working drive.";
}

void stopAtRefused(const StepResult& failure, const std::string& name, platform::FileKind kind,
                   // cppcheck-suppress constParameter ; a stop marks the output stopped
                   Output& out)
{
    const std::string fix =
        kind == platform::FileKind::refusedLink
            ? "put the file itself at " + name + ", or a link made by the user who runs the "
              "program or by the folder's owner."
            : "put a plain file at " + name + ", made by the user who runs the program.";
    out.stop(failure, name + " " + std::string{companion::kindText(kind)} + ".", fix);
}

bool ffmpegHere()
{
    // Asked for every sound that plays nowhere: the search of the path is
    // made once.
    static const bool here = [] {
        std::string path;
        return !platform::isWindows && platform::findProgram("ffmpeg", path);
    }();
    return here;
}

}  // namespace toncheck

namespace {

using namespace toncheck;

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

// The command file as the folder spells it, and what lies there. False,
// with the fault told, when it cannot be looked up.
bool lookUpCommandFile(const VariantProfile& profile, platform::FileKind& kind,
                       std::string& command, Output& out)
{
    kind = platform::FileKind::absent;
    if (const Status status = lookUpSpelled(profile.commandFileName, kind, command);
        status.failed()) {
        if (!companion::folderNotListed(status)) {
            out.fault(cannotLookUp(profile.commandFileName, status));
            return false;
        }
        // Not there as written: the run's own read-back tells, in its turn,
        // where the run stops for want of the folder's listing.
        kind = platform::FileKind::absent;
    }
    return true;
}

// The list's head as the run reads it. False, with the stop told, where
// the run stops.
bool readHeadAsTheRun(const VariantProfile& profile, const std::string& listName,
                      platform::FileKind listKind, const RawBytes& raw, ListHeader& header,
                      Output& out)
{
    EntryWalk reader{companion::listBlock()};
    StepResult failure = readListHeader(profile, reader, header);
    if (!failure.failed()) {
        failure = resultAt(ErrorLocation::listClose, reader.close());
    }
    if (failure.failed()) {
        explainListFailure(profile, listName, listKind, failure, raw, out);
        return false;
    }
    return true;
}

// What one program's check has found, up to the verdict.
struct Checked {
    const VariantProfile& profile;
    const ListHeader& header;
    const ListFacts& list;
    const std::string& command;  // as the folder spells it
    const PreviousChoice& previous;
    const EntryFindings& found;
};

// What a run writes, and what toncopy makes of it.
void tellVerdict(const Checked& checked, const ReplacementPlan& plan, const CheckedFolder& place,
                 Output& out)
{
    const EntryFindings& found = checked.found;
    const std::string& command = checked.command;
    const ListHeader& header = checked.header;
    // When every entry equals the previous choice, the run writes it again.
    const std::string_view example =
        found.haveExample ? found.example.view() : checked.previous.view();
    out.info("command line, for one entry: " +
             companion::quoted(buildCommandLine(checked.profile, example,
                                                header.directoryLine.view(), checked.list.quiet)
                                   .view()));
    out.info("previous choice (read back from " + command + "): " +
             companion::quoted(checked.previous.view()));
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
    const std::uint32_t count = checked.list.count();
    out.info("verdict: a run succeeds and " + writes + ", copying one of " + number(count) +
             " entries over " +
             companion::quoted(std::string{header.directoryLine.view()} +
                               std::string{checked.profile.targetSoundName}) +
             ".");
    tellCopyRefusals(count, found, place, out);
}

// Checks one program's files, the list file found as `list`, in the order
// a run meets them.
void checkProgram(const VariantProfile& profile, std::string_view list,
                  platform::FileKind listKind, CheckedFolder& place, Output& out)
{
    const std::string listName{list};
    out.begin(listName + " (read by " + std::string{profile.programName} + ")", listName);
    if (const ListKindProblem problem = listKindProblem(listKind);
        problem != ListKindProblem::none) {
        out.fault(listKindProblemText(problem, listName));
        return;
    }
    platform::FileKind commandKind = platform::FileKind::absent;
    std::string command;
    if (!lookUpCommandFile(profile, commandKind, command, out)) {
        return;
    }
    const RawBytes raw = scanRawBytes(profile.listFileName);
    ListHeader header;
    if (!readHeadAsTheRun(profile, listName, listKind, raw, header, out)) {
        return;
    }
    const ListFacts facts = listFactsOf(profile, header, raw);
    const ListWarningSet listFound = listWarnings(facts);
    const bool shortList = listFound.test(static_cast<std::size_t>(ListWarning::shortList));

    // The previous choice is needed for the entries; what stops its read is
    // told after them, in the order of the run.
    PreviousChoice previous;
    const bool readBack = !shortList && commandKind != platform::FileKind::pipe &&
                          commandKind != platform::FileKind::device &&
                          !readPreviousChoice(profile, previous).failed();

    out.info("entries (" + number(facts.count()) +
             (countAtCeiling(header.entryCount) ? " or more" : "") + "):");
    EntryFindings found;
    found.copies.commandFile = command;
    FolderSounds folderSounds{profile};
    found.folderSounds = &folderSounds;
    if (!readEntries({profile, header, readBack ? &previous : nullptr, facts.quiet, place}, found,
                     out)) {
        out.fault(listName + " changed while it was checked, or went away; check again.");
        return;
    }
    out.info("directory line: " + companion::quoted(header.directoryLine.view()));
    out.info("option line: " + companion::quoted(header.optionLine.view()) +
             (facts.quiet ? " (quiet: no banner, the command ends in /Q)"
                          : " (not quiet: the banner is shown)"));

    warnAboutEntries(command, found, place, out);
    warnAboutUnlisted(folderSounds, place, out);
    for (std::size_t kind = 0; kind < listWarningKinds; ++kind) {
        if (listFound.test(kind)) {
            out.tell(listWarningText(static_cast<ListWarning>(kind), facts, command));
        }
    }
    ReplacementPlan plan;
    if (shortList) {
        out.info("verdict: a run succeeds and writes nothing.");
    } else if (checkCommandFile(profile, command, commandKind, place, previous, out) &&
               checkReplacement(profile, command, place, plan, out)) {
        warnAboutAListReplaced(command, plan, out);
        tellVerdict({profile, header, facts, command, previous, found}, plan, place, out);
    }
}

constexpr companion::OptionForm options[] = {{"--quiet", {}}, {"--all", {}}};
const companion::CommandLineForm commandLine{program, usage, options, "folder",
                                             companion::OperandKind::folder};

int checkFolder(const companion::Arguments& arguments)
{
    CheckedFolder place;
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
    std::array<Looked, bothProfiles.size()> lists{};
    bool listFound = false;
    for (std::size_t at = 0; at < lists.size(); ++at) {
        Looked& looked = lists[at];
        looked.profile = bothProfiles[at];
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
