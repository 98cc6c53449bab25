// toncopy: carries out the copy command of a command file that tonvale or
// tonvix wrote, the same on Linux and on Windows, and so that a player that
// opens the target meanwhile finds the old sound or the new one, never half.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "command_file.h"
#include "companion.h"
#include "copy_check.h"
#include "errors.h"
#include "platform/platform.h"
#include "replacement.h"

namespace {

constexpr std::string_view usage =
    "Usage: toncopy [COMMAND-FILE]\n"
    "Carry out the copy command that tonvale or tonvix wrote into COMMAND-FILE\n"
    "(default: tonvale.bat; the name's case does not count): copy the source over\n"
    "the target through a new file that is renamed into place. With /Q at the end\n"
    "of the line, print nothing on success.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the copy is in place, 1 when the command is refused or the\n"
    "copy fails (nothing is changed), 2 for bad usage.\n";

constexpr std::string_view defaultCommandFile = "tonvale.bat";

class Refusal {
public:
    explicit Refusal(std::string_view commandFile) : commandFile_(commandFile) {}

    // "toncopy: tonvale.bat: <problem>", and the status that goes with it.
    int operator()(std::string_view problem) const
    {
        std::string message = "toncopy: ";
        message += commandFile_;
        message += ": ";
        message += problem;
        message += '\n';
        companion::printError(message);
        return companion::failed;
    }

private:
    std::string_view commandFile_;
};

std::string describedFailure(std::string_view what, std::string_view name, int number,
                             int systemCode)
{
    std::string text{what};
    text += ' ';
    text += companion::quoted(name);
    text += ": ";
    text += companion::failureInWords(number, systemCode);
    return text;
}

std::string describedFailure(std::string_view what, std::string_view name, const Failure& failure)
{
    return describedFailure(what, name, failure.number, failure.systemCode);
}

// Copies `source` over `target` through a new file beside it. Returns 0, or
// the error number with `failure` telling the step that failed.
int copyOver(const std::string& source, const std::string& target, std::string& failure)
{
    platform::FileHandle input = platform::noFile;
    if (const int error = platform::openForReading(source, input); error != 0) {
        failure = describedFailure("cannot read the source", source, error,
                                   platform::lastSystemCode());
        return error;
    }
    // The locations mean nothing here; the steps are told in words.
    Replacement output;
    if (const Failure begun = output.begin(target, Replacing::always, ErrorLocation::commandOpen);
        begun.failed()) {
        platform::closeFile(input);
        failure = describedFailure("cannot replace the target", target, begun);
        return begun.number;
    }
    static std::array<unsigned char, 65536> block{};
    for (;;) {
        std::size_t got = 0;
        if (const int error = platform::readBlock(input, block.data(), block.size(), got);
            error != 0) {
            failure = describedFailure("cannot read the source", source, error,
                                       platform::lastSystemCode());
            output.abandon();
            platform::closeFile(input);
            return error;
        }
        if (const Failure written =
                output.write({reinterpret_cast<const char*>(block.data()), got},
                             ErrorLocation::commandWriteLine);
            written.failed()) {
            failure = describedFailure("cannot write the target", target, written);
            platform::closeFile(input);
            return written.number;
        }
        if (got < block.size()) {
            break;
        }
    }
    platform::closeFile(input);
    if (const Failure committed = output.commit(ErrorLocation::commandClose); committed.failed()) {
        failure = describedFailure("cannot put the new target in place", target, committed);
        return committed.number;
    }
    return 0;
}

int carryOut(std::string_view commandFile)
{
    const Refusal refuse{commandFile};
    switch (platform::fileKind(commandFile)) {
    case platform::FileKind::absent: return refuse("the file does not exist");
    case platform::FileKind::directory: return refuse("is a directory, not a command file");
    case platform::FileKind::unreachable: return refuse("cannot be reached");
    case platform::FileKind::regular: break;
    default: return refuse("is not a regular file");
    }
    std::string bytes;
    if (const int error = companion::readStart(commandFile, commandFileLimit + 1, bytes);
        error != 0) {
        return refuse(describedFailure("cannot read", commandFile, error,
                                       platform::lastSystemCode()));
    }
    const CopyCheck check = checkCommandFileBytes(bytes);
    if (check.problem != CopyProblem::none) {
        return refuse(check.message);
    }
    std::string failure;
    if (copyOver(check.source, check.target, failure) != 0) {
        return refuse(failure + "; the target is unchanged");
    }
    if (!check.quiet) {
        companion::printOut("copied " + check.source + " over " + check.target + "\n");
    }
    return companion::succeeded;
}

}  // namespace

int main(int argc, char** argv)
{
    platform::prepareProcess();
    std::string_view commandFile = defaultCommandFile;
    bool named = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!optionsEnded && companion::asksForHelp(argument)) {
            companion::printOut(usage);
            return companion::finish("toncopy", companion::succeeded);
        }
        if (!optionsEnded && argument == "--version") {
            companion::printOut("toncopy (Tonvale) " + std::string{companion::version()} + "\n");
            return companion::finish("toncopy", companion::succeeded);
        }
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if ((!optionsEnded && argument.size() > 1 && argument[0] == '-') || named) {
            companion::printError("toncopy: " +
                                  std::string{named ? "one command file at most" : "unknown option "} +
                                  (named ? "" : companion::quoted(argument)) +
                                  "\nTry 'toncopy --help'.\n");
            return companion::badUsage;
        }
        commandFile = argument;
        named = true;
    }
    return companion::finish("toncopy", carryOut(commandFile));
}
