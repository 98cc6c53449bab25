#pragma once
// What the companion programs share beyond the run's own code: the usual
// command-line manners (results on standard output, messages on standard
// error, a version) and plain words for the run's error numbers.

#include <string>
#include <string_view>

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

/// The run's error number in words, for example "the file does not exist".
std::string_view errorInWords(int number);

}  // namespace companion
