#pragma once
// The one seam between the programs and the operating system. Every system
// call sits behind these free functions; platform_posix.cpp and
// platform_windows.cpp define them and the build links one of them.
//
// File functions return an error number of the run's own table (0 on
// success), already mapped from the system's code in one place.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

/// An open file of the operating system; noFile when there is none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle noFile = -1;

// ---- The process ------------------------------------------------------------

/// Makes the process safe to run: closed standard streams are opened on the
/// null device, so that no file takes their place, and a closed pipe or a
/// file-size limit can no longer kill the program.
void prepareProcess();

// ---- Files ----------------------------------------------------------------

/// Opens an existing file for reading only, matching its name without regard
/// to the case of a-z. Returns 0 and sets `file`, or an error number.
int openForReading(std::string_view name, FileHandle& file);

/// One read of at most `size` bytes; `got` < `size` means the data ended.
/// Returns 0 or an error number.
int readBlock(FileHandle file, unsigned char* buffer, std::size_t size,
              std::size_t& got);

/// Writes every byte, straight to the system. Returns 0, or an error number
/// (61 when the disk takes fewer bytes than it was given).
int writeAll(FileHandle file, const char* bytes, std::size_t size);

/// Releases the file. Returns 0 or an error number.
int closeFile(FileHandle file);

/// How a file is replaced by one written anew.
enum class Replacing {
    // Where no new file can be put in its place (a directory that takes no
    // new file, a symbolic link, a file of several links), the file itself
    // is cut and rewritten, so that no setup that worked stops working.
    orRewriteInPlace,
    // Never in place: a symbolic link's file is replaced where it lies, and
    // a folder that takes no new file is a failure.
    always,
};

/// Begins to replace `name` (matched without regard to case, as an open for
/// reading is): checks that an existing file may be written, without
/// changing it, and opens a new file with a unique name beside it, with the
/// old file's permissions. Returns 0 and sets `file`, or an error number;
/// after a failure nothing has changed.
int beginReplacement(std::string_view name, Replacing how, FileHandle& file);

/// Flushes the new file to the disk, closes it and renames it over the old
/// one. Returns 0 or an error number; after a failure the old file is as it
/// was and the new one is gone.
int finishReplacement(FileHandle file);

/// Closes the new file and removes it; the old file stays as it was. After
/// an in-place rewrite it only closes the file, which keeps what reached it.
void abandonReplacement(FileHandle file);

/// What lies at a name, without opening it (so a pipe cannot block).
enum class FileKind { absent, regular, directory, other, unreachable };
FileKind fileKind(std::string_view name);

/// True when both names lead to one and the same existing file.
bool sameFile(std::string_view first, std::string_view second);

/// 0 when an existing file may be opened for writing by this process, or
/// the error number that opening it would give; asked without opening it.
int writeRefusal(std::string_view name);

/// The byte that separates the directories of a path: '/' or '\\'.
char pathSeparator();

/// Makes `path` the current directory. Returns 0 or an error number.
int enterFolder(std::string_view path);

/// The run's error number for a system error code met at a file step; a
/// missing name means 53 only at an open for reading.
enum class FileStep { openForReading, other };
int errorNumberFor(int systemCode, FileStep step);

// ---- Console ----------------------------------------------------------------

/// Shows text at the cursor in light grey on black; moves to the next line
/// first when it does not fit in what is left of the current one but fits on
/// a whole line.
void showText(std::string_view text);

/// Moves the cursor to column 1 of the next line.
void showLineEnd();

// ---- Clock ------------------------------------------------------------------

/// The time of day as whole PC timer ticks since local midnight.
std::uint32_t clockTicks();

/// Milliseconds of a clock that never goes back; only differences count.
std::int64_t steadyMilliseconds();

/// Gives the processor away for about a millisecond.
void pauseBriefly();

// ---- Break key --------------------------------------------------------------

/// From here on the break key only records a request; it never ends the run.
void catchBreakKey();

/// True once when a break request is pending; the request is cleared.
bool takeBreakRequest();

/// Throws away keystrokes that wait to be read.
void discardTypedKeys();

// ---- Exit -------------------------------------------------------------------

/// Ends the program with exit status 0.
[[noreturn]] void exitProgram();

}  // namespace platform
