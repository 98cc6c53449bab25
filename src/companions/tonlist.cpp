// tonlist: sets a folder up for tonvale or tonvix in one go. It writes the
// list file of the sound files the folder holds, each line one that a run
// reads back exactly as written and the copy can carry out, and the first
// command file, so that the first run works. It never touches a sound file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "command_file.h"
#include "command_line.h"
#include "companion.h"
#include "errors.h"
#include "list_file.h"
#include "platform/platform.h"
#include "replacement.h"
#include "sound_format.h"
#include "variant_profile.h"
#include "whole_sound.h"

namespace {

constexpr std::string_view usage =
    "Usage: tonlist [--tonvix] [--dir DIRECTORY] [--quiet] [--force] [--convert] [FOLDER]\n"
    "Set the folder (default: the current directory) up for tonvale: write its list\n"
    "file tonvale.dat with every sound file in it that the login sound players play,\n"
    "told by its content, not its name (8- or 16-bit PCM WAV, and on Linux Ogg\n"
    "Vorbis; not the target tonvale.wav), and the first command file tonvale.bat\n"
    "when there is none. Files and names that a run, the copy or the player cannot\n"
    "use are left out, each with the reason. No sound file is changed.\n"
    "\n"
    "  --tonvix         write tonvix.dat and tonvix.bat instead, for tonvix\n"
    "  --dir DIRECTORY  the directory line: where the copy puts the target (default:\n"
    "                   the folder itself); a path separator is added at its end\n"
    "  --quiet          the option line `quiet`: no banner, and the copy prints nothing\n"
    "  --force          replace a list file that exists\n"
    "  --convert        convert the sounds the players do not play (FLAC, MP3, Opus,\n"
    "                   other WAV) into 16-bit PCM WAV files beside them, never over\n"
    "                   a file, and list those\n"
    "  --help           show this text and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when the list is written, 1 when fewer than two sound files can\n"
    "be used, a list exists and --force is not given, or a look-up or a write fails\n"
    "(the list is not written then), 2 for bad usage: an unknown option, a directory\n"
    "that cannot stand in the copy command, or a folder that is missing or cannot be\n"
    "entered.\n";

constexpr std::string_view program = "tonlist";
constexpr companion::OptionForm options[] = {
    {"--tonvix", {}}, {"--dir", "a directory"}, {"--quiet", {}}, {"--force", {}},
    {"--convert", {}}};
const companion::CommandLineForm commandLine{program, usage, options, "folder",
                                             companion::OperandKind::folder};

// What tonlist is asked to do.
struct Setup {
    const VariantProfile* profile = &tonvaleProfile;
    std::string directory;
    bool quiet = false;
    bool force = false;
    bool convert = false;
    std::string_view folder;  // as named on the command line; empty: the current one
    // A list is there, without --force, and no command file: it is taken
    // as tonlist's own, left by a run that stopped before the command file,
    // when it is byte for byte the list tonlist writes for the folder now.
    bool completing = false;
};

// What the folder offers: the names a list can hold, and why the others
// are left out.
struct Sounds {
    std::vector<std::string> usable;
    std::string leftOut;
    std::string notes;  // listed, with what only cmd would make of them
    std::string converted;
};

// "tonlist: NAME: problem", and status 1.
int refuse(std::string_view name, std::string_view problem)
{
    companion::printError(std::string{program} + ": " + std::string{name} + ": " +
                          std::string{problem} + "\n");
    return companion::failed;
}

bool endsWithSeparator(std::string_view directory)
{
    return !directory.empty() && (directory.back() == '/' || directory.back() == '\\');
}

// Replaces `name` with `content` whole. Returns "" or what failed, told as
// every failure is.
std::string replaceWhole(std::string_view name, std::string_view content, Replacing how)
{
    Replacement replacement;
    const std::string_view pieces[] = {content};
    const PiecesResult result = replaceWithPieces(replacement, name, pieces, how);
    if (!result.failed()) {
        return {};
    }
    const Replacement::FailedOn on = replacement.failedOn();
    return companion::failureOn(result.status, on.file, on.renamedTo);
}

constexpr std::string_view existsAlready =
    "exists already; nothing is written. Give --force to replace it.";

// Whether the list file may be written, and as a new file: a list is
// never rewritten in place, since one torn part way names sounds that do
// not exist. `exists` tells whether there is one to replace. Returns 0 or
// status 1 with the reason told.
int checkTheList(Setup& setup, bool& exists)
{
    const std::string_view list = setup.profile->listFileName;
    platform::FileKind kind = platform::FileKind::absent;
    std::string found;
    if (const Status status = platform::lookUp(list, kind, &found); status.failed()) {
        return refuse(list, "cannot be looked up: " + companion::failureOn(status, list) +
                                ". Nothing is written.");
    }
    exists = kind != platform::FileKind::absent;
    if (exists && !setup.force) {
        platform::FileKind commandKind = platform::FileKind::absent;
        if (kind == platform::FileKind::regular &&
            !platform::lookUp(setup.profile->commandFileName, commandKind).failed() &&
            commandKind == platform::FileKind::absent) {
            setup.completing = true;
            return companion::succeeded;
        }
        return refuse(found, existsAlready);
    }
    ReplacementPlan plan;
    if (const Status status = predictReplacement(
            list, exists ? Replacing::neverInPlace : Replacing::asNewFile, plan);
        status.failed()) {
        const std::string why =
            plan.inPlace != InPlaceReason::none
                ? std::string{"cannot be replaced by a new file, because "} +
                      std::string{inPlaceReasonText(plan.inPlace)} +
                      ", and a list is never rewritten in place: one torn part way would name "
                      "sounds that do not exist"
                : "cannot be written: " + companion::failureOn(status, list);
        return refuse(kind == platform::FileKind::absent ? std::string_view{list} : found,
                      why + ". Nothing is written.");
    }
    return companion::succeeded;
}

// The login player's formats, in words, for the reasons given.
std::string_view playedFormats()
{
    return platform::isWindows
               ? "Windows' logon sound (PlaySound) plays 8- or 16-bit PCM WAV"
               : "the login sound players (the desktop's event sounds, and PlaySound on Windows) "
                 "play 8- or 16-bit PCM WAV, and on Linux Ogg Vorbis";
}

// A name that is free for a converted copy of `name`: its stem with .wav,
// else with -16bit.wav. Sets `listed` instead when that copy is there and
// listed already, from an earlier --convert.
std::string convertedName(const std::string& name, const std::vector<std::string>& names,
                          const std::vector<std::string>& usable, std::string& listed)
{
    const std::size_t dot = name.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    for (const std::string& candidate : {stem + ".wav", stem + "-16bit.wav"}) {
        if (platform::sameName(candidate, name) ||
            companion::nameProblem(candidate) != companion::NameProblem::none) {
            continue;
        }
        const auto same = [&candidate](const std::string& other) {
            return platform::sameName(other, candidate);
        };
        if (std::any_of(usable.begin(), usable.end(), same)) {
            listed = candidate;
            return {};
        }
        if (std::none_of(names.begin(), names.end(), same)) {
            return candidate;
        }
    }
    return {};
}

// Converts what the login players do not play into a 16-bit PCM WAV beside
// it, never over a file, and lists that instead. Appends what it did, or
// why not, to `sounds`.
void convertSounds(const std::vector<std::string>& queued, const std::vector<std::string>& names,
                   Sounds& sounds)
{
    const std::size_t count = queued.size();
    std::size_t done = 0;
    for (const std::string& name : queued) {
        ++done;
        if (count > 3) {
            // Long conversions show that they go on.
            companion::printError(std::string{program} + ": converting " + std::to_string(done) +
                                  " of " + std::to_string(count) + ": " + name + "\n");
        }
        std::string listed;
        const std::string target = convertedName(name, names, sounds.usable, listed);
        if (!listed.empty()) {
            sounds.leftOut += "left out " + companion::quoted(name) + ": its 16-bit PCM WAV " +
                              companion::quoted(listed) + " is listed instead\n";
            continue;
        }
        if (target.empty()) {
            sounds.leftOut += "left out " + companion::quoted(name) +
                              ": no free name beside it for its 16-bit PCM WAV\n";
            continue;
        }
        sound::Samples samples;
        std::string why;
        if (!sound::decode(name, samples, why)) {
            sounds.leftOut += "left out " + companion::quoted(name) + ": cannot be converted: " +
                              why + (sound::canDecode() ? "" : "; convert it with `sox " +
                                                                   companion::shellWord(name) +
                                                                   " -b 16 " +
                                                                   companion::shellWord(target) +
                                                                   "` and run tonlist again") +
                              "\n";
            continue;
        }
        if (const std::string failed =
                replaceWhole(target, pcm16Wav(samples), Replacing::neverInPlace);
            !failed.empty()) {
            sounds.leftOut += "left out " + companion::quoted(name) + ": cannot write " +
                              companion::quoted(target) + ": " + failed + "\n";
            continue;
        }
        sounds.converted += "converted " + companion::quoted(name) + " to " +
                            companion::quoted(target) + " (16-bit PCM WAV, " +
                            std::to_string(samples.channels) +
                            (samples.channels == 1 ? " channel, " : " channels, ") +
                            std::to_string(samples.rate) + " Hz)\n";
        sounds.usable.push_back(target);
    }
    std::sort(sounds.usable.begin(), sounds.usable.end());
}

// What only cmd, which never runs the command file on Linux, or Windows, to
// which a list may be carried, would make of a name that is listed: the
// notes, each led by the name. Empty for none.
std::string notesOn(const std::string& name)
{
    std::string notes;
    const auto note = [&](std::string_view text) {
        notes += "note: " + companion::quoted(name) + " is listed; " + std::string{text} + "\n";
    };
    if (const companion::CmdProblem cmd = companion::cmdProblem(name);
        cmd != companion::CmdProblem::none) {
        note(std::string{cmd == companion::CmdProblem::special
                             ? "cmd (Windows', or Wine's) reads one of its special characters "
                               "(% & ^ | < > ( ) !) as its own syntax"
                             : "cmd (Windows', or Wine's) reads a / as a switch"} +
             ", so carry the command file out with toncopy, never with cmd");
    }
    if (platform::isDeviceName(name)) {
        // Only on a system where the name reaches the file: Windows leaves
        // it out.
        note("Windows takes its name for a device (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to "
             "LPT9, CONIN$, CONOUT$), whatever its extension: carried to Windows, the list's "
             "copy of it hangs on a port or empties the target (cmd), or is refused (toncopy); "
             "rename it before the list goes there");
    }
    if (platform::cmdReadsOtherCharacters(name)) {
        const platform::CodePages pages = platform::codePages();
        note("cmd reads a command file in code page " + std::to_string(pages.cmd) +
             ", where its bytes outside ASCII spell another name than in code page " +
             std::to_string(pages.programs) +
             ", in which the programs read them, so cmd's copy finds no such file: carry the "
             "command file out with toncopy, never with cmd");
    }
    return notes;
}

// The sound files of the folder, in byte order, told apart by what they
// hold, never by their names; and the reasons for those left out. A name
// that no program can open, or that only a program writing here left, is
// one line, never a failure of the whole folder. Returns 0 or status 1 with
// the reason told.
int findSounds(const Setup& setup, Sounds& sounds)
{
    const std::string folderName = setup.folder.empty() ? "." : std::string{setup.folder};
    std::vector<platform::FolderEntry> entries;
    if (const Status status = platform::listFolderEntries(entries); status.failed()) {
        return refuse(folderName, "cannot list the folder: " + companion::failureOn(status, folderName) +
                                      ". Nothing is written.");
    }
    std::sort(entries.begin(), entries.end(),
              [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
                  return a.name < b.name;
              });
    // The names a converted copy must not take: every name a program can
    // spell.
    std::vector<std::string> names;
    for (const platform::FolderEntry& entry : entries) {
        if (entry.trouble == platform::NameTrouble::none ||
            entry.trouble == platform::NameTrouble::device) {
            names.push_back(entry.name);
        }
    }
    std::vector<std::string> queued;
    for (const platform::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (companion::isProgramFile(name)) {
            continue;
        }
        const auto leaveOut = [&](std::string_view reason) {
            sounds.leftOut += "left out " + companion::quoted(name) + ": " + std::string{reason} + "\n";
        };
        // Whatever these hold, no list may name them, and what they are is
        // told from the name alone: nothing is opened.
        if (entry.trouble != platform::NameTrouble::none) {
            leaveOut(platform::nameTroubleText(entry.trouble));
            continue;
        }
        if (platform::isLeftover(name)) {
            leaveOut("a new file that tonvale, tonvix, toncopy or tonlist makes beside the file "
                     "it replaces (or Windows' ReplaceFile made), left by a program that was "
                     "killed, or one being written now; remove it when no program runs here");
            continue;
        }
        // A name that looks like a sound is told about whatever it holds;
        // any other file only when it is sound, or when what it holds
        // cannot be told.
        const bool looksLikeSound = companion::isSoundName(name);
        platform::FileKind kind = platform::FileKind::absent;
        if (const Status status = platform::lookUpExactly(name, kind); status.failed()) {
            leaveOut("cannot be looked up: " + companion::failureOn(status, name));
            continue;
        }
        if (kind != platform::FileKind::regular) {
            if (looksLikeSound) {
                leaveOut(kind == platform::FileKind::refusedLink
                             ? "it " + std::string{companion::refusedLinkText()}
                             : "not a regular file");
            }
            continue;
        }
        std::string head;
        if (const Status status = companion::readStart(name, soundHeadSize, head); status.failed()) {
            leaveOut("cannot be read: " + companion::failureOn(status, name));
            continue;
        }
        const SoundFormat format = readSoundFormat(head);
        if (format.kind == SoundKind::notSound) {
            if (looksLikeSound) {
                leaveOut("not sound data (the name says sound, the content does not)");
            }
            continue;
        }
        if (platform::sameName(name, setup.profile->targetSoundName)) {
            leaveOut("the target itself, which the copy replaces");
        } else if (const companion::NameProblem problem = companion::nameProblem(name);
                   problem != companion::NameProblem::none) {
            leaveOut(companion::nameProblemText(problem));
        } else if (format.kind == SoundKind::truncated) {
            leaveOut(soundFormatText(format) + ": no player plays it");
        } else if (!loginPlayerPlays(format, platform::isWindows)) {
            if (setup.convert && convertible(format)) {
                queued.push_back(name);
            } else {
                leaveOut(soundFormatText(format) + ": " + std::string{playedFormats()} +
                         (convertible(format) ? "; tonlist --convert adds a 16-bit PCM WAV of it "
                                                "beside it and lists that"
                                              : ""));
            }
        } else {
            sounds.notes += notesOn(name);
            sounds.usable.push_back(name);
        }
    }
    convertSounds(queued, names, sounds);
    return companion::succeeded;
}

// Refuses a folder with fewer than two sounds to list. Returns 0 or
// status 1 with the reason told.
int checkTheCount(const Setup& setup, const Sounds& sounds)
{
    if (sounds.usable.size() >= 2) {
        return companion::succeeded;
    }
    const std::string folderName = setup.folder.empty() ? "." : std::string{setup.folder};
    companion::printOut(sounds.converted + sounds.leftOut);
    return refuse(folderName,
                  std::string{sounds.usable.empty() ? "no sound file" : "one sound file only"} +
                      " that a run can use: with fewer than two entries a run changes "
                      "nothing. Nothing is written.");
}

// A read of the list that failed as a read fails (an I/O error, too many
// open files): it tells nothing of what the list holds. Data that ends
// early is no such failure, but a list that reads otherwise.
bool readFailed(const Status& status)
{
    return status.failed() && status.number != ErrorNumber::dataEnded;
}

// Whether the list reads back through the programs' own reader as the
// entries, directory line and option line it was written with: `same`.
// Returns what a read that failed met; `same` is then false.
Status readBack(const Setup& setup, const std::vector<std::string>& entries, bool& same)
{
    const VariantProfile& profile = *setup.profile;
    same = false;
    EntryWalk walk;
    ListHeader header;
    if (const StepResult result = readListHeader(profile, walk, header); result.failed()) {
        return readFailed(result.status) ? result.status : Status{};
    }
    if (const Status status = walk.finish(); status.failed()) {
        return status;
    }
    if (header.entryCount != static_cast<float>(entries.size()) ||
        header.directoryLine.view() != setup.directory ||
        isQuiet(profile, header.optionLine.view()) != setup.quiet) {
        return {};
    }
    if (const Status status = walk.start(profile); status.failed()) {
        return readFailed(status) ? status : Status{};
    }
    Field entry;
    for (const std::string& expected : entries) {
        if (const Status status = walk.nextEntry(entry); status.failed()) {
            return readFailed(status) ? status : Status{};
        }
        if (entry.view() != expected) {
            walk.abandon();
            return {};
        }
    }
    if (const Status status = walk.finish(); status.failed()) {
        return status;
    }
    same = true;
    return {};
}

// In a folder being completed, whether the list there is byte for byte
// `content`, what tonlist writes for the folder now. Returns what its read
// met.
Status isOwnList(const Setup& setup, const std::string& content, bool& own)
{
    own = false;
    std::string bytes;
    if (const Status status =
            companion::readStart(setup.profile->listFileName, content.size() + 1, bytes);
        status.failed()) {
        return status;
    }
    own = bytes == content;
    return {};
}

// Writes the first command file when there is none, so that the first run
// has a previous choice to read back. Appends what it did to `report`.
// Returns 0 or status 1 with the reason told.
int writeFirstCommandFile(const Setup& setup, std::string& report)
{
    const std::string_view command = setup.profile->commandFileName;
    platform::FileKind kind = platform::FileKind::absent;
    std::string found;
    if (const Status status = platform::lookUp(command, kind, &found); status.failed()) {
        return refuse(command, "cannot be looked up: " + companion::failureOn(status, command) +
                                   "; the list is written, and the first run stops until " +
                                   std::string{command} + " holds one line");
    }
    if (kind != platform::FileKind::absent) {
        report += "kept " + found + " as it is\n";
        return companion::succeeded;
    }
    // The first run reads a previous choice back; one that names no entry
    // lets every entry be drawn. Made as a new file: a name that somebody
    // makes meanwhile is neither followed nor taken.
    const CommandLine line = placeholderCommandLine(*setup.profile, setup.directory, setup.quiet);
    const std::string_view pieces[] = {line.view(), commandformat::lineEnd};
    Replacement replacement;
    if (const PiecesResult result =
            replaceWithPieces(replacement, command, pieces, Replacing::asNewFile);
        result.failed()) {
        const Replacement::FailedOn on = replacement.failedOn();
        return refuse(command, "cannot write it: " +
                                   companion::failureOn(result.status, on.file, on.renamedTo) +
                                   "; the first run stops until it exists");
    }
    report += "wrote " + std::string{command} + ": " + companion::quoted(line.view()) + "\n";
    return companion::succeeded;
}

// The command that rotates the sound in the folder set up, in this system's
// shell, from where tonlist was started.
std::string nextCommand(const Setup& setup)
{
    std::string run = std::string{setup.profile->programName} + " && toncopy " +
                            std::string{setup.profile->commandFileName};
    if (setup.folder.empty()) {
        return run;
    }
    const std::string change = platform::isWindows ? "cd /d " : "cd ";
    return change + companion::shellWord(setup.folder) + " && " + run;
}

// The setup the command line asks for; 0, or status 2 with the usage
// error told.
int readSetup(const companion::Arguments& arguments, Setup& setup)
{
    setup.profile = arguments.has("--tonvix") ? &tonvixProfile : &tonvaleProfile;
    setup.quiet = arguments.has("--quiet");
    setup.force = arguments.has("--force");
    setup.convert = arguments.has("--convert");
    setup.directory = arguments.value("--dir");
    setup.folder = arguments.haveOperand ? arguments.operand : std::string_view{};
    if (!setup.directory.empty() && !endsWithSeparator(setup.directory)) {
        // Glued to the target's name, a directory needs its separator.
        setup.directory += platform::pathSeparator;
    }
    if (const companion::NameProblem problem = companion::directoryProblem(setup.directory);
        problem != companion::NameProblem::none) {
        const std::string why =
            problem == companion::NameProblem::tooLong
                ? "longer than the " + std::to_string(Field::capacity) + " bytes a field of the list holds"
                : std::string{companion::nameProblemText(problem)};
        return companion::usageError(program, "the directory " + companion::quoted(setup.directory) +
                                                  " cannot stand in the copy command: " + why);
    }
    return companion::succeeded;
}

int setUp(const companion::Arguments& arguments)
{
    Setup setup;
    if (const int usageStatus = readSetup(arguments, setup); usageStatus != companion::succeeded) {
        return usageStatus;
    }
    bool listExists = false;
    if (const int status = checkTheList(setup, listExists); status != companion::succeeded) {
        return status;
    }
    const std::string_view list = setup.profile->listFileName;
    // Nothing is converted before tonlist knows that the list is its own.
    const bool convert = setup.convert;
    setup.convert = setup.convert && !setup.completing;
    Sounds sounds;
    if (const int status = findSounds(setup, sounds); status != companion::succeeded) {
        return status;
    }
    setup.convert = convert;
    const std::string content =
        companion::listFileContent(*setup.profile, sounds.usable, setup.directory, setup.quiet);
    if (setup.completing) {
        bool own = false;
        if (const Status status = isOwnList(setup, content, own); status.failed()) {
            return refuse(list, "exists already, and cannot be read to tell whether it is the "
                                "list tonlist writes here: " +
                                    companion::failureOn(status, list) + ". Nothing is written.");
        }
        if (!own || sounds.usable.size() < 2) {
            return refuse(list, existsAlready);
        }
    } else if (const int status = checkTheCount(setup, sounds); status != companion::succeeded) {
        return status;
    }
    companion::printOut(sounds.converted);
    companion::printOut(sounds.leftOut);
    companion::printOut(sounds.notes);
    if (!setup.completing) {
        if (const std::string failed = replaceWhole(
                list, content, listExists ? Replacing::neverInPlace : Replacing::asNewFile);
            !failed.empty()) {
            return refuse(list, "cannot write it: " + failed + ". Nothing is written.");
        }
    }
    bool same = false;
    if (const Status status = readBack(setup, sounds.usable, same); status.failed()) {
        return refuse(list, std::string{setup.completing ? "" : "was written, but "} +
                                "cannot be read back to check it: " +
                                companion::failureOn(status, list) +
                                "; no command file is written. Run tonlist again, with the same "
                                "options, to check the list and finish.");
    }
    if (!same) {
        return refuse(list, "was written, but does not read back as written: report this");
    }
    std::string report = (setup.completing ? "kept " : "wrote ") + std::string{list} + ": " +
                         std::to_string(sounds.usable.size()) + " sound files, directory line " +
                         companion::quoted(setup.directory) + ", option line " +
                         companion::quoted(setup.quiet ? setup.profile->quietKeyword : "") +
                         (setup.completing ? ", as tonlist wrote it here without the command file"
                                           : "") +
                         "\n";
    for (const std::string& entry : sounds.usable) {
        report += "  " + entry + "\n";
    }
    if (const int status = writeFirstCommandFile(setup, report); status != companion::succeeded) {
        companion::printOut(report);
        return status;
    }
    report += "next: " + nextCommand(setup) + "\n";
    companion::printOut(report);
    return companion::succeeded;
}

}  // namespace

int main(int argc, char** argv)
{
    return companion::runCompanion(commandLine, argc, argv, setUp);
}
