#pragma once
// The companions' own: nothing below them uses it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "only the companions use the companions' code"
#endif
// The command line every companion shares: GNU-style long options, `--`
// ending them, --help and --version answered on standard output (and /? on
// Windows), a usage error told on standard error with status 2, and at most
// one operand. Each companion gives its own options as data and reads what
// was given.

#include <span>
#include <string_view>
#include <vector>

namespace companion {

/// One long option, `--name` or, taking a value, `--name VALUE` and
/// `--name=VALUE`.
struct OptionForm {
    std::string_view name;       // with its dashes: "--dir"
    std::string_view valueName;  // what its value is, "a directory"; empty: it takes none
};

/// How a companion's operand is taken.
enum class OperandKind {
    name,    // handed to the work as it stands
    folder,  // the folder to work in: entered before the work begins
};

/// What one companion's command line is.
struct CommandLineForm {
    std::string_view program;  // "toncheck"
    std::string_view usage;    // the --help text
    std::span<const OptionForm> options;
    std::string_view operand;  // "folder": for "one folder at most"
    OperandKind operandKind = OperandKind::name;
    // What a success has done, told when standard output fails after it:
    // "the copy is done".
    std::string_view doneWhenSucceeded = {};
    // False where a success stays one when standard output fails: what was
    // asked is done, and only the report of it is lost (told on standard
    // error).
    bool outputLossFails = true;
    // What this build of the program is built without, told at the end of
    // the --help text: "" when it lacks nothing. Null: it links no library.
    std::string_view (*builtWithout)() = nullptr;
};

/// An option as given, with its value when it takes one.
struct GivenOption {
    std::string_view name;
    std::string_view value;
};

/// What the command line asked for.
struct Arguments {
    std::vector<GivenOption> options;  // in the order given
    bool haveOperand = false;
    std::string_view operand;

    /// True when `name` was given.
    [[nodiscard]] bool has(std::string_view name) const;
    /// The value of the last `name` given, or `otherwise`.
    [[nodiscard]] std::string_view value(std::string_view name, std::string_view otherwise = {}) const;
};

/// Reads the command line. Returns true when the program is to go on with
/// `arguments`; false when it is to end at once with `status`: the help or
/// the version was asked for and shown, or a usage error was told.
bool readCommandLine(const CommandLineForm& form, int argc, const char* const* argv,
                     Arguments& arguments, int& status);

/// A companion's own work, once its command line is read and its folder
/// entered: returns the exit status.
using CompanionWork = int (*)(const Arguments& arguments);

/// Every companion's main: the process made safe to run, the command line
/// read (help, version and usage errors answered), the folder operand
/// entered, the work done, and a failure of standard output told. Returns
/// the exit status.
int runCompanion(const CommandLineForm& form, int argc, const char* const* argv,
                 CompanionWork work);

/// Tells a usage error found after the command line was read ("PROGRAM:
/// PROBLEM" and where the help is) and returns status 2.
int usageError(std::string_view program, std::string_view problem);

/// Makes the folder named on the command line the current directory,
/// telling why not on standard error. Returns 0, or status 2.
int enterFolder(std::string_view program, std::string_view folder);

}  // namespace companion
