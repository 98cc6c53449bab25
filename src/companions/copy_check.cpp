#include "copy_check.h"

#include "companion.h"
#include "platform/platform.h"
#include "replacement.h"

namespace {

CopyCheck refusal(CopyProblem problem, std::string message)
{
    CopyCheck check;
    check.problem = problem;
    check.message = std::move(message);
    return check;
}

std::string withName(std::string_view what, std::string_view name, std::string_view problem)
{
    return std::string{what} + " " + companion::quoted(name) + " " + std::string{problem};
}

// The folder a target name lies in, or "" for the current one.
std::string folderOf(const std::string& target)
{
    const std::size_t slash = target.find_last_of(platform::pathSeparator() == '/' ? "/" : "\\/");
    return slash == std::string::npos ? std::string{} : target.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

CopyCheck checkCommandFileBytes(std::string_view bytes)
{
    const std::string_view lineEnd = commandformat::lineEnd;
    std::string_view line = bytes;
    if (bytes.size() > commandFileLimit || line.size() < lineEnd.size() ||
        line.substr(line.size() - lineEnd.size()) != lineEnd ||
        line.substr(0, line.size() - lineEnd.size()).find_first_of("\r\n") != std::string_view::npos) {
        return refusal(CopyProblem::notOneLine,
                       "is not one line ended by CR LF, as tonvale and tonvix write it");
    }
    line.remove_suffix(lineEnd.size());
    return checkCopy(line);
}

CopyCheck checkCopy(std::string_view line)
{
    if (line.find('\0') != std::string_view::npos) {
        return refusal(CopyProblem::zeroByte, "the line holds a zero byte");
    }
    CopyCommand command;
    switch (parseCommandLine(line, command)) {
    case CommandProblem::none: break;
    case CommandProblem::notACopyCommand:
        return refusal(CopyProblem::notACopyCommand,
                       "the line does not start with \"" + std::string{commandformat::copyPrefix} +
                           "\": " + companion::quoted(line));
    case CommandProblem::emptySource:
        return refusal(CopyProblem::emptySource,
                       "the command names no source (the list has an empty entry): " +
                           companion::quoted(line));
    case CommandProblem::missingTarget:
        return refusal(CopyProblem::missingTarget,
                       "the command names no target: " + companion::quoted(line));
    case CommandProblem::ambiguousNames:
        return refusal(CopyProblem::ambiguousNames,
                       "the command has more than two names (a name with a blank?), so source "
                       "and target are not clear: " + companion::quoted(line));
    }

    const std::string_view withDrive =
        companion::startsWithDrive(command.source) ? command.source : command.target;
    if (platform::pathSeparator() == '/' && companion::startsWithDrive(withDrive)) {
        return refusal(CopyProblem::drive,
                       "the name " + companion::quoted(withDrive) + " starts with a drive (" +
                           std::string{withDrive.substr(0, 2)} +
                           "), which this system does not have: write the list's directory "
                           "line as a path of this system, for example /srv/sounds/");
    }
    CopyCheck check;
    check.source = companion::localName(command.source);
    check.target = companion::localName(command.target);
    check.quiet = command.quiet;
    switch (platform::fileKind(check.source)) {
    case platform::FileKind::regular: break;
    case platform::FileKind::absent:
        return refusal(CopyProblem::sourceMissing, withName("the source", check.source, "does not exist"));
    case platform::FileKind::directory:
        return refusal(CopyProblem::sourceDirectory, withName("the source", check.source, "is a directory"));
    case platform::FileKind::unreachable:
        return refusal(CopyProblem::sourceUnreachable,
                       withName("the source", check.source, "cannot be reached"));
    default:
        return refusal(CopyProblem::sourceNotRegular,
                       withName("the source", check.source, "is not a regular file"));
    }
    if (const int refused = platform::readRefusal(check.source); refused != 0) {
        return refusal(CopyProblem::sourceUnreadable,
                       withName("the source", check.source, "cannot be read: ") +
                           companion::failureInWords(refused, platform::lastSystemCode()));
    }
    switch (platform::fileKind(check.target)) {
    case platform::FileKind::directory:
        return refusal(CopyProblem::targetDirectory, withName("the target", check.target, "is a directory"));
    case platform::FileKind::pipe:
    case platform::FileKind::device:
    case platform::FileKind::nullDevice:
    case platform::FileKind::other:
        // Writing to a pipe would wait for a reader, and a device is no
        // sound to replace.
        return refusal(CopyProblem::targetNotRegular,
                       withName("the target", check.target, "is not a regular file (a pipe or a device)"));
    default:
        break;
    }
    const std::string folder = folderOf(check.target);
    if (!folder.empty() && platform::fileKind(folder) != platform::FileKind::directory) {
        return refusal(CopyProblem::targetFolderMissing,
                       withName("the target's folder", folder, "does not exist"));
    }
    ReplacementPlan plan;
    if (const Failure failure =
            predictReplacement(check.target, Replacing::always, ErrorLocation::commandOpen, plan);
        failure.failed()) {
        if (plan.newFile == platform::NewFileProblem::noPermission) {
            return refusal(CopyProblem::targetFolderRefuses,
                           withName("the target's folder", folder.empty() ? "." : folder,
                                    "takes no new file from this user, and the copy makes one"));
        }
        return refusal(CopyProblem::targetUnwritable,
                       withName("the target", check.target,
                                plan.writeRefused ? "cannot be written: " : "cannot be replaced: ") +
                           companion::failureInWords(failure.number, failure.systemCode));
    }
    if (platform::sameFile(check.source, check.target)) {
        return refusal(CopyProblem::sameFile,
                       "source " + companion::quoted(check.source) + " and target " +
                           companion::quoted(check.target) + " are the same file");
    }
    return check;
}
