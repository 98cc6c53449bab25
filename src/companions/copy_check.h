#pragma once
// What toncopy does with a command line, decided before anything is copied:
// toncopy refuses by it, and toncheck asks it for every line a run would
// write, so that both say the same.

#include <cstddef>
#include <string>
#include <string_view>

#include "command_file.h"

/// Why toncopy refuses a command line; none: it copies.
enum class CopyProblem {
    none,
    notOneLine,         // the command file is not one line ended by CR LF
    notACopyCommand,
    emptySource,
    missingTarget,
    ambiguousNames,     // a blank in a name: more than two names
    zeroByte,
    drive,              // a drive such as C: on a system without drives
    sourceMissing,
    sourceDirectory,
    sourceNotRegular,
    sourceUnreachable,
    sourceUnreadable,
    targetDirectory,
    targetNotRegular,   // a pipe or a device: it is never written
    targetFolderMissing,
    targetFolderRefuses,
    targetUnwritable,
    sameFile,
};

struct CopyCheck {
    CopyProblem problem = CopyProblem::none;
    std::string message;  // what toncopy says, naming the names
    std::string source;   // the names as the copy uses them
    std::string target;
    bool quiet = false;
};

/// The most a command file holds that toncopy reads: one command line and
/// its CR LF.
inline constexpr std::size_t commandFileLimit =
    CommandLine::capacity + commandformat::lineEnd.size();

/// Checks the bytes of a command file as toncopy reads them: one line
/// ended by CR LF.
CopyCheck checkCommandFileBytes(std::string_view bytes);

/// Checks one command line (without its line end), the files it names
/// included.
CopyCheck checkCopy(std::string_view line);
