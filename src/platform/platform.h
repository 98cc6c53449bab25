#pragma once
// The one seam between the programs and the operating system. Every system
// call sits behind these free functions; platform_posix.cpp and
// platform_windows.cpp define them and the build links one of them.
//
// File functions return an error number of the run's own table (0 on
// success), already mapped from the system's code in one place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// An open file of the operating system; noFile when there is none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle noFile = -1;

// ---- The process ------------------------------------------------------------

/// Makes the process safe to run: closed standard streams are opened on the
/// null device, so that no file takes their place, and a closed pipe or a
/// file-size limit can no longer kill the program.
void prepareProcess();

/// True when standard output was closed when the process started, before
/// prepareProcess put the null device in its place.
bool standardOutputWasClosed();

// ---- Names ------------------------------------------------------------------

/// A name as the system wants it: NUL-terminated. One too long for a path,
/// or that holds a NUL, cannot name a file anyway: `fits` is false.
struct SystemName {
    char text[4096];
    bool fits;

    [[nodiscard]] std::string_view view() const { return fits ? std::string_view{text} : std::string_view{}; }
};

inline SystemName systemName(std::string_view name)
{
    SystemName result{};
    result.fits = name.size() < sizeof result.text && name.find('\0') == std::string_view::npos;
    if (result.fits) {
        name.copy(result.text, name.size());
        result.text[name.size()] = '\0';
    }
    return result;
}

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

/// What lies at a name, looked up as an open for reading finds it, without
/// opening it (so a pipe cannot block). A path through a plain file is
/// unreachable, not absent: a run reports it as a missing directory.
enum class FileKind {
    absent,
    regular,
    directory,
    pipe,        // a named pipe: reading waits for a writer
    device,      // a device other than the null device
    nullDevice,  // reads as an empty file, takes every write
    other,       // a socket, or what no open takes
    unreachable,
};
FileKind fileKind(std::string_view name);

/// 0 when an existing file may be opened for reading by this process, or
/// the error number that opening it would give; asked without opening it.
int readRefusal(std::string_view name);

/// Sets `names` to the names in the current directory, "." and ".." left
/// out, in the order the system gives them. Returns 0 or an error number.
/// For the companions; a run never lists a folder but to match a name.
int listFolder(std::vector<std::string>& names);

/// True when both names lead to one and the same existing file.
bool sameFile(std::string_view first, std::string_view second);

/// 0 when an existing file may be opened for writing by this process, or
/// the error number that opening it would give; asked without opening it.
int writeRefusal(std::string_view name);

/// True when two names are the same name to a run: a-z without regard to
/// case, every other byte as it stands.
bool sameName(std::string_view first, std::string_view second);

/// The byte that separates the directories of a path: '/' or '\\'.
char pathSeparator();

/// Makes `path` the current directory. Returns 0 or an error number.
int enterFolder(std::string_view path);

/// The run's error number for a system error code met at a file step; a
/// missing name means 53 only at an open for reading.
enum class FileStep { openForReading, other };
int errorNumberFor(int systemCode, FileStep step);

// ---- Replacing a file: the primitives ---------------------------------------
// The policy (when a file is rewritten in place, what is reported where)
// lives in replacement.cpp; these do what they are told and no more.

/// What lies at a name that is to be replaced.
struct ReplaceTarget {
    SystemName path{};              // the file itself: links followed, its case as found
    bool exists = false;
    FileKind kind = FileKind::absent;
    bool severalLinks = false;      // more than one hard link
    bool ownerKept = true;          // a new file can be given its owner and group
    std::uint64_t size = 0;
    std::uint32_t permissions = 0;  // the system's own: mode bits, or attributes
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

/// Finds the file that writing `name` reaches: the name an open for reading
/// takes (exact, else without regard to case), symbolic links followed to
/// the file they lead to. Returns 0 or an error number.
int findReplaceTarget(std::string_view name, ReplaceTarget& target);

/// Opens an existing file for writing without cutting it, and without
/// waiting for a pipe's reader. Returns 0 or an error number.
int openExistingForWriting(const SystemName& path, FileHandle& file);

/// A name beside `target` that no other process uses: `attempt` tells the
/// tries apart. False when it would not fit.
bool temporaryNameFor(const SystemName& target, unsigned attempt, SystemName& temporary);

/// Why a new file cannot be made.
enum class NewFileProblem { none, nameTaken, noPermission, noRoom, other };

/// Creates `temporary`, which must not exist yet, to take the place of
/// `old` (its attributes, where the system sets them at creation). Returns
/// 0, or an error number with `problem` telling what kind of refusal it was.
int createNewFile(const SystemName& temporary, const ReplaceTarget& old, FileHandle& file,
                  NewFileProblem& problem);

/// What creating a new file beside `target` would meet, asked without
/// creating one.
NewFileProblem predictNewFileProblem(const ReplaceTarget& target);

/// Gives a new file the old file's permission bits (never set-user-ID or
/// set-group-ID) and its owner and group. A refused owner is no failure:
/// `ownerRefused` says so. Returns 0 or an error number.
int copyPermissions(FileHandle file, const ReplaceTarget& old, bool& ownerRefused);

/// Makes sure the file has room for `size` bytes from its start, taking
/// the disk's room now rather than at the writes. The file may grow to
/// `size`. Returns 0 or an error number; `full` is set when it failed for
/// want of room (a full disk or quota).
int reserveRoom(FileHandle file, std::uint64_t size, bool& full);

/// Moves to `offset` from the start of the file. Returns 0 or an error number.
int setFilePosition(FileHandle file, std::uint64_t offset);

/// Cuts the file to `size` bytes. Returns 0 or an error number.
int cutFile(FileHandle file, std::uint64_t size);

/// Puts what was written on the disk. Returns 0 or an error number.
int flushFile(FileHandle file);

/// Renames `temporary` over the target, its attributes and security kept
/// where the system can; a refusal that lasts a moment (a player or a
/// scanner holding the file) is tried again for about a second. Returns 0
/// or an error number; after a failure both files are as they were.
int putInPlace(const SystemName& temporary, const ReplaceTarget& target);

/// Removes a file; a failure is ignored, as nothing is left to do about it.
void removeFile(const SystemName& name);

/// From now on a signal (or console event) that ends the program removes
/// `name` first; nullptr marks nothing. Only SIGKILL can leave it behind.
void markTemporary(const SystemName* name);

/// The system's own code (errno, GetLastError) behind the last error number
/// a function of this layer returned.
int lastSystemCode();

/// The system's words for `code`, as strerror or FormatMessage give them.
std::string_view systemErrorText(int code);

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
