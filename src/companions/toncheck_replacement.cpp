// toncheck's reading of the command file a run reads the previous choice
// back from, and of the replacement that writes it anew: where the run
// stops, asked of the run's own code without writing.

#include <string>
#include <string_view>

#include "command_file.h"
#include "companions/companion.h"
#include "errors.h"
#include "platform/companion_platform.h"
#include "repeat_avoidance.h"
#include "replacement.h"
#include "companions/toncheck.h"
#include "variants/variant_profile.h"

namespace toncheck {

namespace {

// A command that writes a first command file of one line, in this system's
// shell: printf on Linux, echo in cmd (which ends the line with CR LF).
std::string firstCommandFileCommand(const VariantProfile& profile, const CheckedFolder& place)
{
    const std::string line{placeholderCommandLine(profile).view()};
    const std::string path = place.path(profile.commandFileName);
    return platform::isWindows ? "echo " + line + "> " + path
                               : "printf '" + line + "\\r\\n' > " + path;
}

}  // namespace

namespace {

// What is said of a stop at the command file: a fault where the run would
// hang, else the run's stop with its cause and fix, and the command that
// carries the fix out, if any.
struct CommandFileWords {
    bool fault = false;
    std::string cause;
    std::string fix;
    std::string command;
};

CommandFileWords commandFileStopText(CommandFileStop stop, const std::string& name,
                                     Status status, const VariantProfile& profile,
                                     const CheckedFolder& place)
{
    const std::string example{placeholderCommandLine(profile).view()};
    switch (stop) {
    case CommandFileStop::waitsOnPipe:
        return {true,
                name + " is a named pipe: a run would wait on it for a writer. Make it a plain "
                       "file holding one line, for example `" + example + "`.",
                {}, {}};
    case CommandFileStop::readsDevice:
        return {true,
                name + " is a device: a run reads from it whatever it gives (it may wait for "
                       "ever) and writes its line into it, and toncopy reads no command from "
                       "it, so the copy fails. Make it a plain file holding one line, for "
                       "example `" + example + "`.",
                {}, {}};
    case CommandFileStop::missing:
        return {false,
                name + " does not exist; a run reads the previous choice back from it before it "
                       "draws.",
                "create " + name + " with one line, for example `" + example + "`:",
                firstCommandFileCommand(profile, place)};
    case CommandFileStop::noLine:
        return {false, name + " holds no complete line: it is empty, or its line has no line end.",
                "write one line ended by a line end into " + name + ", for example `" + example +
                    "`:",
                firstCommandFileCommand(profile, place)};
    case CommandFileStop::folderNotListed:
        return {false, name + ": " + companion::failureOn(status, name) + ".",
                "let the user who runs the program read the folder, or create " + name +
                    " with one line, for example `" + example + "`:",
                firstCommandFileCommand(profile, place)};
    case CommandFileStop::none:
    case CommandFileStop::refused:
    case CommandFileStop::unreadable:
        break;
    }
    return {false, name + ": " + companion::failureOn(status, name) + ".",
            "make " + name + " a file you may read and write.", {}};
}

}  // namespace

// What a run reads back from the command file, read by the run's own code
// wherever that cannot wait. Returns false, with the stop made, when the
// run would stop there, or hang.
bool checkCommandFile(const VariantProfile& profile, std::string_view command,
                      platform::FileKind kind, const CheckedFolder& place, PreviousChoice& previous,
                      Output& out)
{
    const std::string name{command};
    // What lies there first: a pipe or a device is never read.
    StepResult failure;
    CommandFileStop stop = commandFileStop(kind, failure);
    if (stop == CommandFileStop::none) {
        failure = readPreviousChoice(profile, previous);
        stop = commandFileStop(kind, failure);
    }
    if (stop == CommandFileStop::none) {
        return true;
    }
    if (stop == CommandFileStop::refused) {
        stopAtRefused(failure, name, kind, out);
        return false;
    }
    const CommandFileWords words = commandFileStopText(stop, name, failure.status, profile, place);
    if (words.fault) {
        out.fault(words.cause);
    } else {
        out.stop(failure, words.cause, words.fix, words.command);
    }
    return false;
}

namespace {

// The stop at the replacement: its failure, cause, fix and the command
// that carries the fix out, if any.
struct ReplacementWords {
    StepResult failure;
    std::string cause;
    std::string fix;
    std::string command;
};

ReplacementWords replacementStopText(ReplacementStop stop, const StepResult& failure,
                                     const ReplacementPlan& plan, const std::string& name,
                                     const VariantProfile& profile, const CheckedFolder& place)
{
    const std::string path = place.path(name);
    const std::string cannotBeWritten =
        name + " cannot be written: " + companion::failureOn(failure.status, name) + ".";
    switch (stop) {
    case ReplacementStop::writeLocked:
        return {failure, name + " " + std::string{companion::writeLockText(plan.target.writeLock)} + ".",
                "take the attribute away (root may):",
                companion::writeUnlockCommand(plan.target.writeLock, path)};
    case ReplacementStop::takesNoByte: {
        const std::string reached{plan.target.path.view()};
        return {resultAt(ErrorLocation::commandWriteLine, plan.target.writesMeet),
                name + " leads to " + companion::quoted(reached) + ", which takes no byte written: " +
                    companion::failureOn(plan.target.writesMeet, reached) + ".",
                "put a plain file holding one line in its place, for example `" +
                    std::string{placeholderCommandLine(profile).view()} + "`:",
                "rm " + path + " && " + firstCommandFileCommand(profile, place)};
    }
    case ReplacementStop::unwritable: {
        // Only the owner (or root) may change the bits; on Windows anyone
        // who may write the folder may clear the read-only attribute.
        const std::string fixing = platform::isWindows          ? "attrib -r " + path
                                   : plan.target.ownerCanBeKept ? "chmod u+w " + path
                                                                : std::string{};
        return {failure, cannotBeWritten,
                "make " + name + " writable by the user who runs the program" +
                    (fixing.empty() ? std::string{" (its owner may)."} : std::string{":"}),
                fixing};
    }
    case ReplacementStop::none:
    case ReplacementStop::refused:
        break;
    }
    return {failure, cannotBeWritten,
            "make " + name + " a plain file that the user who runs the program may write.", {}};
}

}  // namespace

// Whether a run replaces the command file or rewrites it in place, and what
// stops it at the open for writing: the replacement's own plan, asked
// without writing. Returns false, with the stop made, when the run stops.
bool checkReplacement(const VariantProfile& profile, std::string_view command,
                      const CheckedFolder& place, ReplacementPlan& plan, Output& out)
{
    // The run stops at its open for writing with whatever refuses it.
    const StepResult failure =
        resultAt(ErrorLocation::commandOpen,
                 predictReplacement(profile.commandFileName, Replacing::orRewriteInPlace, plan));
    const ReplacementStop stop = replacementStop(failure, plan.target);
    if (stop == ReplacementStop::none) {
        return true;
    }
    const ReplacementWords words =
        replacementStopText(stop, failure, plan, std::string{command}, profile, place);
    out.stop(words.failure, words.cause, words.fix, words.command);
    return false;
}

// A command file that is, or leads to, a list file (a link, a second hard
// link): the run writes its line over that list, which is then no list,
// so every later run that reads it stops.
// cppcheck-suppress constParameter ; a fault marks the output stopped
void warnAboutAListReplaced(std::string_view command, const ReplacementPlan& plan, Output& out)
{
    const std::string_view reached = plan.target.path.view();
    for (const VariantProfile* other : bothProfiles) {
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

}  // namespace toncheck
