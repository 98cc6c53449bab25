// toncheck's warnings told in their turn: the entries' names after the
// entries, the directory and option lines, and the copy's verdict with the
// entries' sounds. What each warning is and says is decided in
// toncheck_verdicts.cpp.

#include <cstddef>
#include <string>
#include <string_view>

#include "ascii.h"
#include "command_file.h"
#include "companion.h"
#include "copy_check.h"
#include "list_file.h"
#include "platform/platform.h"
#include "replacement.h"
#include "toncheck.h"
#include "variants/variant_profile.h"

namespace toncheck {

void warnAboutEntries(std::string_view command, const EntryFindings& found, const Place& place,
                      Output& out)
{
    for (std::size_t kind = 0; kind < static_cast<std::size_t>(firstAboutSounds); ++kind) {
        const auto warning = static_cast<EntryWarning>(kind);
        if (found.warnings.has(warning)) {
            out.tell(entryWarningText(warning, found.warnings[warning], command, place));
        }
    }
}

void tellCopyRefusals(std::uint32_t count, const EntryFindings& found, const Place& place,
                      Output& out)
{
    const CopyVerdicts& verdicts = found.copies;
    for (std::size_t kind = static_cast<std::size_t>(firstAboutSounds); kind < entryWarningKinds;
         ++kind) {
        const auto warning = static_cast<EntryWarning>(kind);
        if (found.warnings.has(warning)) {
            out.tell(entryWarningText(warning, found.warnings[warning], verdicts.commandFile, place));
        }
    }
    if (verdicts.target.refused()) {
        out.fault("the copy fails whatever is drawn: toncopy refuses every command a run writes: " +
                  verdicts.target.message + ".");
    }
    for (std::size_t problem = 0; problem < verdicts.refusals.size(); ++problem) {
        const CopyVerdicts::Refusals& refusals = verdicts.refusals[problem];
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
    if (verdicts.refused == 0 && !found.warnings.has(EntryWarning::unreadable)) {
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

}  // namespace toncheck
