/*
 * Reads a companion's arguments against the options it declares as data, then runs its work
 * between fixed steps. runCompanion is the whole path: it prepares the process, lets
 * readCommandLine fill the Arguments or settle the exit status, enters a folder operand, calls the
 * work and passes its status through finish. Nothing here ends the process; an early end is a
 * status handed back to the caller. The Arguments hold views into argv and the form, not copies,
 * so both must outlive them.
 */
#include "companions/command_line.h"

#include <algorithm>
#include <new>
#include <string>

#include "companions/companion.h"
#include "platform/companion_platform.h"

namespace companion {

bool Arguments::has(std::string_view name) const
{
    return std::any_of(options.begin(), options.end(),
                       [name](const GivenOption& option) { return option.name == name; });
}

// The loop runs to the end so that the last one given wins: `--dir=a --dir=b` yields b. An option
// given as `--dir=` yields its empty value, not `otherwise`.
std::string_view Arguments::value(std::string_view name, std::string_view otherwise) const
{
    std::string_view found = otherwise;
    for (const GivenOption& option : options) {
        if (option.name == name) {
            found = option.value;
        }
    }
    return found;
}

// Returns the status as well as printing, so that a caller can tell the error and hand on its exit
// status in one statement.
int usageError(std::string_view program, std::string_view problem)
{
    printError(std::string{program} + ": " + std::string{problem} + "\nTry '" +
               std::string{program} + " --help'.\n");
    return badUsage;
}

namespace {

// The companion's option that `argument` names, with its value when given as
// `--name=VALUE`; nullptr when none.
const OptionForm* optionNamed(const CommandLineForm& form, std::string_view argument,
                              std::string_view& inlineValue, bool& hasInlineValue)
{
    // Split at the first equals sign: `--dir=a=b` is the option `--dir` with the value `a=b`.
    // Without one, find gives npos and substr keeps the whole argument as the name.
    const std::size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    hasInlineValue = equals != std::string_view::npos;
    inlineValue = hasInlineValue ? argument.substr(equals + 1) : std::string_view{};
    const auto found = std::find_if(form.options.begin(), form.options.end(),
                                    [name](const OptionForm& option) { return option.name == name; });
    // The pointer leads into the form's own options and is valid as long as they are.
    return found == form.options.end() ? nullptr : &*found;
}

// Elsewhere than on Windows `/?` can be a path, so it is left to be read as an operand.
bool asksForHelp(std::string_view argument)
{
    return argument == "--help" || (platform::isWindows && argument == "/?");
}

}  // namespace

bool readCommandLine(const CommandLineForm& form, int argc, const char* const* argv,
                     Arguments& arguments, int& status)
{
    arguments = Arguments{};
    status = succeeded;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // A lone `-` is too short to be an option and becomes the operand. Once `--` was seen, so
        // does anything that starts with a dash.
        const bool isOption = !optionsEnded && argument.size() > 1 && argument[0] == '-';
        // Arguments are judged from left to right: help is answered even after an operand, but an
        // error further left is told first.
        if (!optionsEnded && asksForHelp(argument)) {
            printOut(form.builtWithout == nullptr
                         ? std::string{form.usage}
                         : std::string{form.usage} + std::string{form.builtWithout()});
            status = finish(form.program, succeeded);
            return false;
        }
        if (isOption && argument == "--version") {
            printOut(std::string{form.program} + " (Tonvale) " + std::string{version()} + "\n");
            status = finish(form.program, succeeded);
            return false;
        }
        if (isOption && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (isOption) {
            std::string_view value;
            bool hasValue = false;
            const OptionForm* option = optionNamed(form, argument, value, hasValue);
            const bool takesValue = option != nullptr && !option->valueName.empty();
            // A value given to an option that takes none, as in `--quiet=1`, is refused like an
            // unknown option instead of being dropped.
            if (option == nullptr || (hasValue && !takesValue)) {
                status = usageError(form.program, "unknown option " + quoted(argument));
                return false;
            }
            if (takesValue && !hasValue) {
                if (i + 1 == argc) {
                    status = usageError(form.program, std::string{option->name} + " needs " +
                                                          std::string{option->valueName});
                    return false;
                }
                // The next argument is the value whatever it looks like: in `--dir --help` the
                // directory is `--help`, and no help is shown.
                value = argv[++i];
            }
            // The name kept is the form's, without any `=VALUE`, so has() and value() can compare
            // it whole.
            arguments.options.push_back({option->name, value});
            continue;
        }
        if (arguments.haveOperand) {
            status = usageError(form.program, "one " + std::string{form.operand} + " at most");
            return false;
        }
        if (argument.empty()) {
            status = usageError(form.program, "the " + std::string{form.operand} + " name is empty");
            return false;
        }
        arguments.operand = argument;
        arguments.haveOperand = true;
    }
    return true;
}

int enterFolder(std::string_view program, std::string_view folder)
{
    const std::string lead = std::string{program} + ": " + std::string{folder} + ": ";
    // The folder is looked up before it is entered so that a missing folder, a refused link and a
    // plain file each get words of their own. Entering can still fail afterwards, for instance for
    // want of permission, and is therefore checked separately.
    platform::FileKind kind = platform::FileKind::absent;
    if (const Status status = platform::lookUp(folder, kind); status.failed()) {
        printError(lead + "cannot look the folder up: " + failureOn(status, folder) + "\n");
        return badUsage;
    }
    switch (kind) {
    case platform::FileKind::directory: break;
    case platform::FileKind::absent: printError(lead + "no such folder\n"); return badUsage;
    case platform::FileKind::refusedLink:
        printError(lead + std::string{refusedLinkText()} + "\n");
        return badUsage;
    default: printError(lead + "not a folder\n"); return badUsage;
    }
    if (const Status status = platform::enterFolder(folder); status.failed()) {
        printError(lead + "cannot enter the folder: " + failureOn(status, folder) + "\n");
        return badUsage;
    }
    return succeeded;
}

int runCompanion(const CommandLineForm& form, int argc, const char* const* argv,
                 CompanionWork work)
{
    platform::prepareProcess();
    Arguments arguments;
    int status = succeeded;
    if (!readCommandLine(form, argc, argv, arguments, status)) {
        return status;
    }
    // Entered before the work starts, so relative names the work uses are resolved within this
    // folder. With OperandKind::name the operand is left for the work to interpret.
    if (form.operandKind == OperandKind::folder && arguments.haveOperand) {
        if (const int entered = enterFolder(form.program, arguments.operand); entered != succeeded) {
            return entered;
        }
    }
    try {
        // Only a lack of memory is caught here; any other exception passes through.
        status = work(arguments);
    } catch (const std::bad_alloc&) {
        // What was under way is abandoned as it unwinds: a new file is
        // removed, no file is left half written.
        printError(std::string{form.program} + ": not enough memory\n");
        status = failed;
    }
    // What was done is mentioned only after a success, and a text left by tellDone goes before the
    // form's own.
    return finish(form.program, status, status == succeeded ? doneText(form.doneWhenSucceeded) : "",
                  form.outputLossFails);
}

}  // namespace companion
