// tonlist: sets a folder up for tonvale or tonvix in one go. It writes the
// list file of the sound files the folder holds, each line one that a run
// reads back exactly as written and the copy can carry out, and the first
// command file, so that the first run works. It never touches a sound file.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "command_file.h"
#include "companion.h"
#include "errors.h"
#include "list_file.h"
#include "platform/platform.h"
#include "replacement.h"
#include "variant_profile.h"

namespace {

constexpr std::string_view usage =
    "Usage: tonlist [--tonvix] [--dir DIRECTORY] [--quiet] [--force] [FOLDER]\n"
    "Set the folder (default: the current directory) up for tonvale: write its list\n"
    "file tonvale.dat with every sound file in it (.wav .ogg .oga .mp3 .flac .opus,\n"
    "any case; not the target tonvale.wav), and the first command file tonvale.bat\n"
    "when there is none. Names that a run or the copy cannot use are left out, each\n"
    "with the reason. No sound file is touched.\n"
    "\n"
    "  --tonvix         write tonvix.dat and tonvix.bat instead, for tonvix\n"
    "  --dir DIRECTORY  the directory line: where the copy puts the target (default:\n"
    "                   the folder itself); a path separator is added at its end\n"
    "  --quiet          the option line `quiet`: no banner, and the copy prints nothing\n"
    "  --force          replace a list file that exists\n"
    "  --help           show this text and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when the list is written, 1 when fewer than two sound files can\n"
    "be used, a list exists and --force is not given, or a write fails, 2 for bad\n"
    "usage or a folder that cannot be entered.\n";

constexpr std::string_view program = "tonlist";
constexpr std::string_view placeholder = "none";

struct Options {
    bool tonvix = false;
    bool quiet = false;
    bool force = false;
    bool haveDirectory = false;
    std::string directory;
    bool haveFolder = false;
    std::string_view folder;
};

int usageError(std::string_view problem)
{
    companion::printError(std::string{program} + ": " + std::string{problem} +
                          "\nTry 'tonlist --help'.\n");
    return companion::badUsage;
}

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

// True when the list reads back through the programs' own reader as the
// entries, directory line and option line it was written with.
bool readsBackAsWritten(const VariantProfile& profile, const std::vector<std::string>& entries,
                        std::string_view directory, bool quiet)
{
    EntryWalk walk;
    ListHeader header;
    if (readListHeader(profile, walk, header).failed() ||
        walk.finish(ErrorLocation::listClose).failed()) {
        return false;
    }
    if (header.entryCount != static_cast<float>(entries.size()) ||
        header.directoryLine.view() != directory ||
        isQuiet(profile, header.optionLine.view()) != quiet) {
        return false;
    }
    if (walk.start(profile, ErrorLocation::pickOpen).failed()) {
        return false;
    }
    Field entry;
    bool same = true;
    for (std::size_t index = 0; same && index < entries.size(); ++index) {
        same = !walk.nextEntry(entry, ErrorLocation::pickRead).failed() &&
               entry.view() == entries[index];
    }
    if (!same) {
        walk.abandon();
        return false;
    }
    return !walk.finish(ErrorLocation::pickClose).failed();
}

int setUp(const Options& options)
{
    const VariantProfile& profile = options.tonvix ? tonvixProfile : tonvaleProfile;
    const std::string list{profile.listFileName};
    const std::string command{profile.commandFileName};
    const std::string folderName = options.haveFolder ? std::string{options.folder} : ".";

    if (platform::fileKind(list) != platform::FileKind::absent && !options.force) {
        return refuse(list, "exists already; nothing is written. Give --force to replace it.");
    }
    std::vector<std::string> names;
    if (const int error = platform::listFolder(names); error != 0) {
        return refuse(folderName, "cannot list the folder: " +
                                       companion::failureInWords(error, platform::lastSystemCode()));
    }
    std::sort(names.begin(), names.end());

    std::vector<std::string> usable;
    std::string leftOut;
    for (const std::string& name : names) {
        if (!companion::isSoundName(name)) {
            continue;
        }
        std::string reason;
        if (platform::sameName(name, profile.targetSoundName)) {
            reason = "the target itself, which the copy replaces";
        } else if (platform::fileKind(name) != platform::FileKind::regular) {
            reason = "not a regular file";
        } else if (const companion::NameProblem problem = companion::nameProblem(name);
                   problem != companion::NameProblem::none) {
            reason = companion::nameProblemText(problem);
        } else {
            usable.push_back(name);
            continue;
        }
        leftOut += "left out " + companion::quoted(name) + ": " + reason + "\n";
    }
    companion::printOut(leftOut);
    if (usable.size() < 2) {
        return refuse(folderName,
                       std::string{usable.empty() ? "no sound file" : "one sound file only"} +
                           " that a run can use: with fewer than two entries a run changes "
                           "nothing. Nothing is written.");
    }

    const std::string content = companion::listFileContent(usable, options.directory, options.quiet);
    if (const Failure failed = replaceFileWith(list, content, commandformat::lineEnd);
        failed.failed()) {
        return refuse(list, "cannot write it: " +
                                 companion::failureInWords(failed.number, failed.systemCode));
    }
    if (!readsBackAsWritten(profile, usable, options.directory, options.quiet)) {
        return refuse(list, "was written, but does not read back as written: report this");
    }
    std::string report = "wrote " + list + ": " + std::to_string(usable.size()) +
                         " sound files, directory line " + companion::quoted(options.directory) +
                         ", option line " + companion::quoted(options.quiet ? "quiet" : "") + "\n";
    for (const std::string& entry : usable) {
        report += "  " + entry + "\n";
    }

    if (platform::fileKind(command) == platform::FileKind::absent) {
        // The first run reads a previous choice back; one that names no
        // entry lets every entry be drawn.
        const CommandLine line =
            buildCommandLine(profile, placeholder, options.directory, options.quiet);
        const std::string bytes = std::string{line.view()} + std::string{commandformat::lineEnd};
        if (const Failure failed = replaceFileWith(command, bytes, commandformat::lineEnd);
            failed.failed()) {
            companion::printOut(report);
            return refuse(command, "cannot write it: " +
                                        companion::failureInWords(failed.number, failed.systemCode) +
                                        "; the first run stops until it exists");
        }
        report += "wrote " + command + ": " + companion::quoted(line.view()) + "\n";
    } else {
        report += "kept " + command + " as it is\n";
    }
    const std::string run = std::string{options.tonvix ? "tonvix" : "tonvale"} + " && toncopy " + command;
    if (options.haveFolder) {
        const std::string change = platform::pathSeparator() == '\\' ? "cd /d " : "cd ";
        report += "next: " + change + companion::shellWord(options.folder) + " && " + run + "\n";
    } else {
        report += "next: " + run + "\n";
    }
    companion::printOut(report);
    return companion::succeeded;
}

}  // namespace

int main(int argc, char** argv)
{
    platform::prepareProcess();
    Options options;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!optionsEnded && companion::asksForHelp(argument)) {
            companion::printOut(usage);
            return companion::finish(program, companion::succeeded);
        }
        if (!optionsEnded && argument == "--version") {
            companion::printOut("tonlist (Tonvale) " + std::string{companion::version()} + "\n");
            return companion::finish(program, companion::succeeded);
        }
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument == "--tonvix") {
            options.tonvix = true;
        } else if (!optionsEnded && argument == "--quiet") {
            options.quiet = true;
        } else if (!optionsEnded && argument == "--force") {
            options.force = true;
        } else if (!optionsEnded && (argument == "--dir" || argument.substr(0, 6) == "--dir=")) {
            if (argument == "--dir" && i + 1 == argc) {
                return usageError("--dir needs a directory");
            }
            options.directory = argument == "--dir" ? argv[++i] : argument.substr(6);
            options.haveDirectory = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            return usageError("unknown option " + companion::quoted(argument));
        } else if (options.haveFolder) {
            return usageError("one folder at most");
        } else if (argument.empty()) {
            return usageError("the folder name is empty");
        } else {
            options.folder = argument;
            options.haveFolder = true;
        }
    }
    if (!options.directory.empty() && !endsWithSeparator(options.directory)) {
        // Glued to the target's name, a directory needs its separator.
        options.directory += platform::pathSeparator();
    }
    if (const companion::NameProblem problem = companion::directoryProblem(options.directory);
        problem != companion::NameProblem::none) {
        const std::string why = problem == companion::NameProblem::tooLong
                                    ? "longer than the 255 bytes a field of the list holds"
                                    : std::string{companion::nameProblemText(problem)};
        return usageError("the directory " + companion::quoted(options.directory) +
                          " cannot stand in the copy command: " + why);
    }
    if (options.haveFolder) {
        switch (platform::fileKind(options.folder)) {
        case platform::FileKind::directory: break;
        case platform::FileKind::absent:
            return usageError(std::string{options.folder} + ": no such folder");
        default: return usageError(std::string{options.folder} + ": not a folder");
        }
        if (const int error = platform::enterFolder(options.folder); error != 0) {
            return usageError(std::string{options.folder} + ": cannot enter the folder: " +
                              companion::failureInWords(error, platform::lastSystemCode()));
        }
    }
    return companion::finish(program, setUp(options));
}
