#pragma once
// What the companion programs share beyond the run's own code: the usual
// command-line manners (results on standard output, messages on standard
// error, a version) and plain words for the run's error numbers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace companion {

/// Exit statuses of the companions.
inline constexpr int succeeded = 0;
inline constexpr int failed = 1;
inline constexpr int badUsage = 2;

/// The release these programs belong to.
std::string_view version();

/// Writes to standard output or standard error, as they stand.
void printOut(std::string_view text);
void printError(std::string_view text);

/// The exit status to end with: `status`, unless standard output could not
/// take everything written to it, which is then told on standard error.
int finish(std::string_view program, int status);

/// `bytes` between double quotes, with every byte a reader could miss made
/// visible: a quote or backslash escaped, control and non-ASCII bytes as
/// \xNN, so blanks at the ends show against the quotes.
std::string quoted(std::string_view bytes);

/// Sets `bytes` to at most `limit` bytes from the start of the file (its
/// name matched as the programs match it). Returns 0 or an error number.
int readStart(std::string_view name, std::size_t limit, std::string& bytes);

/// True when `name` starts with a drive such as "C:", which a system whose
/// paths are separated by '/' does not have.
bool startsWithDrive(std::string_view name);

/// The name as a copy on this system uses it: where '/' separates paths,
/// every '\' of a name written for Windows becomes '/'.
std::string localName(std::string_view name);

/// True for an argument that asks for the usage: --help, and /? where the
/// system writes switches so (Windows).
bool asksForHelp(std::string_view argument);

/// Why a name cannot stand in the copy command as a run writes it: for the
/// list's reader, for the read-back of the previous choice, for toncopy or
/// for cmd. The directory line is held to the same rules, but for a
/// leading / (a Unix path) and its length.
enum class NameProblem {
    none,
    empty,
    blank,
    comma,
    quote,
    controlByte,
    shellSpecial,
    leadingSlash,
    tooLong,
    endMarker,
};
NameProblem nameProblem(std::string_view name);
NameProblem directoryProblem(std::string_view directory);

/// The problem in words: "a blank: ...".
std::string_view nameProblemText(NameProblem problem);

/// True for a name that ends in .wav, .ogg, .oga, .mp3, .flac or .opus,
/// without regard to case, with something before it.
bool isSoundName(std::string_view name);

/// A list file, byte for byte: each entry, then `end`, the directory line
/// and the option line (`quiet`, or empty), each ended by CR LF.
std::string listFileContent(const std::vector<std::string>& entries, std::string_view directory,
                            bool quiet);

/// `text` as this system's shell takes it as one word: in single quotes on
/// Linux, in double quotes on Windows; as it stands when nothing in it needs
/// quoting.
std::string shellWord(std::string_view text);

/// The run's error number in words, for example "the file does not exist".
std::string_view errorInWords(int number);

/// The error number in words, then the system's own words for `systemCode`
/// where there is one: "access is refused (Permission denied)".
std::string failureInWords(int number, int systemCode);

}  // namespace companion
