#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// The command file's one line, both ways: the copy command a run writes, and
// the previous choice the next run reads back from it.

#include <cstddef>
#include <string_view>

#include "byte_string.h"
#include "step_result.h"
#include "replacement.h"
#include "variants/variant_profile.h"

namespace commandformat {
inline constexpr std::string_view copyPrefix = "@copy ";
inline constexpr std::string_view entrySeparator = " ";
inline constexpr std::string_view quietSwitch = " /Q";
inline constexpr std::string_view lineEnd = "\r\n";
inline constexpr std::size_t targetNameLimit = 32;  // a profile's, well under
}  // namespace commandformat

/// Prefix, entry, blank, directory line, target name, switch: no part can
/// outgrow its share.
using CommandLine =
    ByteString<commandformat::copyPrefix.size() + Field::capacity +
               commandformat::entrySeparator.size() + Field::capacity +
               commandformat::targetNameLimit + commandformat::quietSwitch.size()>;

/// The previous choice: what follows the prefix in a field of the file.
using PreviousChoice = ByteString<Field::capacity - commandformat::copyPrefix.size()>;

/// The copy command for `entry`, byte for byte: no quoting, nothing added.
CommandLine buildCommandLine(const VariantProfile& profile, std::string_view entry,
                             std::string_view directoryLine, bool quiet);

/// The name a first command file gives as the previous choice: it names no
/// entry, so that every entry can be drawn.
inline constexpr std::string_view placeholderEntry = "none";

/// The line of a first command file, as the run would write it for the
/// placeholder: "@copy none tonvale.wav".
CommandLine placeholderCommandLine(const VariantProfile& profile, std::string_view directoryLine = {},
                                   bool quiet = false);

/// Replaces the command file with `line` and CR LF. After a failure the old
/// file is as it was, unless it had to be rewritten in place: then it holds
/// the old line, or the new one whole followed by blanks until its cut.
[[nodiscard]] StepResult writeCommandFile(const VariantProfile& profile, const CommandLine& line);

/// The same through `replacement`, which tells afterwards which file a
/// failure was about.
[[nodiscard]] StepResult writeCommandFile(const VariantProfile& profile, const CommandLine& line,
                                          Replacement& replacement);

/// Sets `previous` to the entry the last run wrote: the command file's first
/// field after its six-byte prefix (skipped unchecked), up to the first
/// blank. Fails with 53 when there is no command file, 62 when it holds no
/// complete field.
[[nodiscard]] StepResult readPreviousChoice(const VariantProfile& profile, PreviousChoice& previous);

/// The previous choice within a field read from the command file.
PreviousChoice previousChoiceIn(std::string_view line);

/// A command line split into its parts, for running it.
struct CopyCommand {
    std::string_view source;
    std::string_view target;
    bool quiet = false;
};

/// Why a line is not a copy command that can be carried out safely.
enum class CommandProblem {
    none,
    notACopyCommand,   // no "@copy " at the start, or no line end
    emptySource,       // "@copy  target": nothing to copy
    missingTarget,     // only one name
    ambiguousNames,    // more blanks than the two names allow for
};

/// Splits one line (without its line end) into source, target and switch.
CommandProblem parseCommandLine(std::string_view line, CopyCommand& command);
