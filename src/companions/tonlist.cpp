// tonlist: sets a folder up for tonvale or tonvix in one go. It writes the
// list file of the sound files the folder holds, each line one that a run
// reads back exactly as written and the copy can carry out, and the first
// command file, so that the first run works. It never touches a sound file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_file.h"
#include "companions/command_line.h"
#include "companions/companion.h"
#include "errors.h"
#include "list_file.h"
#include "platform/companion_platform.h"
#include "replacement.h"
#include "step_result.h"
#include "sound/conversion_mark.h"
#include "sound/loudness.h"
#include "sound/sound_file.h"
#include "companions/tonlist_sounds.h"
#include "variants/variant_profile.h"

namespace {

constexpr std::string_view usage =
    "Usage: tonlist [--tonvix] [--dir DIRECTORY] [--quiet] [--force]\n"
    "               [--convert [--seconds N] [--level]] [FOLDER]\n"
    "Set the folder (default: the current directory) up for tonvale: write its list\n"
    "file tonvale.dat with every sound file in it that the login sound players play,\n"
    "told by its content, not its name (8- or 16-bit PCM WAV with a header the\n"
    "players take, and on Linux Ogg Vorbis; not the target tonvale.wav), and the\n"
    "first command file tonvale.bat when there is none. Every sound left out is\n"
    "told, with the reason; an entry that plays for more than 30 seconds is noted.\n"
    "No sound file is changed.\n"
    "\n"
    "  --tonvix         write tonvix.dat and tonvix.bat instead, for tonvix\n"
    "  --dir DIRECTORY  the directory line: where the copy puts the target (default:\n"
    "                   the folder itself); a path separator is added at its end\n"
    "  --quiet          the option line `quiet`: no banner, and the copy prints nothing\n"
    "  --force          replace a list file that exists\n"
    "  --convert        list a 16-bit PCM WAV copy, made beside it, of each sound that\n"
    "                   a login cannot use as it is: one the players do not play\n"
    "                   (FLAC, MP3, Opus, AIFF, other WAV), or whose name a run or the\n"
    "                   copy cannot use (the copy's name is made from it); a copy is\n"
    "                   never written over a file tonlist did not write, is found\n"
    "                   again by the next --convert, and is made anew when its source\n"
    "                   or the settings change\n"
    "  --seconds N      with --convert: keep the first N seconds of each longer sound\n"
    "                   (0.1 to 3600), the last half second faded out\n"
    "  --level          with --convert: bring each sound to -16 LUFS, its true peak at\n"
    "                   most -1 dBTP (a sound within 1 LU of it stays as it is)\n"
    "  --help           show this text and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when the list is written (also when standard output fails: that\n"
    "is told on standard error), 1 when fewer than two sound files can be used, a\n"
    "list exists and --force is not given, or a look-up or a write fails (the list\n"
    "is not written then), 2 for bad usage: an unknown option, --seconds\n"
    "or --level without --convert, a number of seconds that is none, a directory\n"
    "that cannot stand in the copy command, or a folder that is missing or cannot be\n"
    "entered.\n";

constexpr std::string_view program = "tonlist";
constexpr companion::OptionForm options[] = {
    {"--tonvix", {}}, {"--dir", "a directory"}, {"--quiet", {}}, {"--force", {}},
    {"--convert", {}}, {"--seconds", "a number of seconds"}, {"--level", {}}};

// What --seconds takes: a login's length, not a song's.
constexpr double fewestSeconds = 0.1;
constexpr double mostSeconds = 3600;
// The end of the --help text of a build without the libraries (the Windows
// programs, the static ones).
std::string_view builtWithout()
{
    if (!sound::canConvert()) {
        return sound::canMeasureLoudness()
                   ? "\nThis build is built without libsndfile: --convert, --seconds and --level are\n"
                     "refused.\n"
                   : "\nThis build is built without libsndfile and libebur128: --convert, --seconds\n"
                     "and --level are refused.\n";
    }
    return sound::canMeasureLoudness() ? "" : "\nThis build is built without libebur128: --level is refused.\n";
}

// Its status tells what it did: the list written is a success, even when
// the report of it cannot be shown.
const companion::CommandLineForm commandLine{program, usage, options, "folder",
                                             companion::OperandKind::folder, {}, false, builtWithout};

// What tonlist is asked to do.
struct Setup {
    const VariantProfile* profile = &tonvaleProfile;
    std::string directory;
    bool quiet = false;
    bool force = false;
    bool convert = false;
    sound::Settings settings;
    std::string_view folder;  // as named on the command line; empty: the current one
    // A list is there, without --force, and no command file: it is taken
    // as tonlist's own, left by a run that stopped before the command file,
    // when it is byte for byte the list tonlist writes for the folder now.
    bool completing = false;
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

// The sounds of the folder, and the copies asked for. Returns 0 or status
// 1 with the reason told.
int findSounds(const Setup& setup, tonlist::Sounds& sounds)
{
    tonlist::ListRequest request;
    request.profile = setup.profile;
    request.convert = setup.convert;
    request.settings = setup.settings;
    request.folder = setup.folder;
    return tonlist::findSounds(request, sounds);
}

// Refuses a folder with fewer than two sounds to list. Returns 0 or
// status 1 with the reason told.
int checkTheCount(const Setup& setup, const tonlist::Sounds& sounds)
{
    if (sounds.usable.size() >= 2) {
        return companion::succeeded;
    }
    const std::string folderName = setup.folder.empty() ? "." : std::string{setup.folder};
    companion::printOut(sounds.converted + sounds.leftOut);
    // The copies made are whole, and the next --convert lists them.
    return refuse(folderName,
                  std::string{sounds.usable.empty() ? "no sound file" : "one sound file only"} +
                      " that a run can use: with fewer than two entries a run changes "
                      "nothing. " +
                      (sounds.converted.empty()
                           ? "Nothing is written."
                           : "No list is written; the copies made are kept, and tonlist "
                             "--convert lists them once the folder holds more sounds."));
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
    EntryWalk walk{companion::listBlock()};
    ListHeader header;
    if (const StepResult result = readListHeader(profile, walk, header); result.failed()) {
        return readFailed(result.status) ? result.status : Status{};
    }
    if (const Status status = walk.close(); status.failed()) {
        return status;
    }
    if (header.entryCount != static_cast<float>(entries.size()) ||
        header.directoryLine.view() != setup.directory ||
        isQuiet(profile, header.optionLine.view()) != setup.quiet) {
        return {};
    }
    if (const Status status = walk.open(profile); status.failed()) {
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
    if (const Status status = walk.close(); status.failed()) {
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

// The command that rotates the sound in the folder set up and plays it as
// the login will, in this system's shell, from where tonlist was started.
std::string nextCommand(const Setup& setup)
{
    std::string run = std::string{setup.profile->programName} + " && toncopy --play " +
                      std::string{setup.profile->commandFileName};
    if (setup.folder.empty()) {
        return run;
    }
    const std::string change = platform::isWindows ? "cd /d " : "cd ";
    return change + companion::shellWord(setup.folder) + " && " + run;
}

// A number of seconds as --seconds takes it: digits, with a decimal point
// and more digits after it, within a login's length.
std::optional<double> secondsIn(std::string_view text)
{
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view part = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    const auto digits = [](std::string_view run) {
        return run.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (whole.empty() || whole.size() > 4 || !digits(whole) || part.size() > 3 || !digits(part) ||
        (point != std::string_view::npos && part.empty())) {
        return std::nullopt;
    }
    // Plain decimals now: strtod reads them as written.
    const double value = std::strtod(std::string{text}.c_str(), nullptr);
    if (value < fewestSeconds - 1e-9 || value > mostSeconds) {
        return std::nullopt;
    }
    return value;
}

// The copies' settings; 0, or status 2 with the usage error told.
int readSettings(const companion::Arguments& arguments, Setup& setup)
{
    setup.settings.level = arguments.has("--level");
    if (arguments.has("--seconds")) {
        const std::string_view given = arguments.value("--seconds");
        setup.settings.seconds = secondsIn(given);
        if (!setup.settings.seconds) {
            return companion::usageError(program, "--seconds takes a number of seconds from 0.1 to 3600 "
                                                  "(such as 8 or 2.5), not " + companion::quoted(given));
        }
    }
    if ((setup.settings.seconds || setup.settings.level) && !setup.convert) {
        return companion::usageError(program, std::string{setup.settings.seconds ? "--seconds" : "--level"} +
                                                  " makes copies: it goes with --convert");
    }
    if (setup.convert && !sound::canConvert()) {
        return companion::usageError(program, "this build converts nothing (it is built without "
                                              "libsndfile): make 16-bit PCM WAV files of the sounds "
                                              "with another tool (sox, for one), or with " +
                                                  std::string{companion::convertingTonlist()} +
                                                  ", then run tonlist");
    }
    if (setup.settings.level && !sound::canMeasureLoudness()) {
        return companion::usageError(program, "this build levels nothing (it is built without "
                                              "libebur128)");
    }
    return companion::succeeded;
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
    if (const int status = readSettings(arguments, setup); status != companion::succeeded) {
        return status;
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
    tonlist::Sounds sounds;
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
        report += "  " + companion::shown(entry) + "\n";
    }
    const std::size_t before = report.size();
    if (const int status = writeFirstCommandFile(setup, report); status != companion::succeeded) {
        companion::printOut(report);
        return status;
    }
    // Said on standard error should standard output fail: what was done.
    std::string command = report.substr(before);
    if (!command.empty() && command.back() == '\n') {
        command.pop_back();
    }
    companion::tellDone(std::string{setup.completing ? "kept " : "wrote "} + std::string{list} + " (" +
                        std::to_string(sounds.usable.size()) + " sound files), " + command +
                        "; next: " + nextCommand(setup));
    report += "next: " + nextCommand(setup) + "\n";
    companion::printOut(report);
    return companion::succeeded;
}

}  // namespace

int main(int argc, char** argv)
{
    return companion::runCompanion(commandLine, argc, argv, setUp);
}
