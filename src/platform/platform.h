#pragma once
// The run's part of the seam between the programs and the operating system:
// files, the replacement's primitives, the console, the clock and the break
// key, what tonvale and tonvix need and all they link. Every system call
// sits behind these free functions; platform_posix.cpp or
// platform_windows.cpp defines them, with platform_common.cpp for what both
// share, and the build links one of them. What the companions need beyond
// a run is platform/companion_platform.h's, built on this one.
//
// A function that can fail returns a Status: the run's own error number,
// already mapped from the system's code in one place, and that code beside
// it, by value.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "errors.h"

namespace platform {

/// The system the build is for, known at compile time: nothing asks the
/// path separator what the system is.
#if defined(_WIN32)
inline constexpr bool isWindows = true;
#else
inline constexpr bool isWindows = false;
#endif

/// The byte that separates the directories of a path: '/' or '\\'.
inline constexpr char pathSeparator = isWindows ? '\\' : '/';

/// An open file of the operating system; noFile when there is none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle noFile = -1;

/// An open file that closes itself. Move-only, so a function with several
/// ways out closes it once, by construction.
class File {
public:
    File() = default;
    explicit File(FileHandle handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, noFile)) {}
    File& operator=(File&& other) noexcept
    {
        if (this != &other) {
            closeQuietly();
            handle_ = std::exchange(other.handle_, noFile);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { closeQuietly(); }

    [[nodiscard]] bool isOpen() const { return handle_ != noFile; }
    [[nodiscard]] FileHandle handle() const { return handle_; }

    /// Releases the file. Returns what the close met.
    [[nodiscard]] Status close();

    /// Releases the file and ignores a failure: nothing is left to lose.
    void closeQuietly();

    /// Gives the handle up without closing it: whoever takes it closes it.
    [[nodiscard]] FileHandle release() { return std::exchange(handle_, noFile); }

private:
    FileHandle handle_ = noFile;
};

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

// Symbolic links. On POSIX systems every name below is followed through
// symbolic links only as the kernel's protected_symlinks rule allows,
// whatever the system's own setting, since the layer walks names itself
// (in the companions' part too):
// in a sticky folder that others may write, a link is followed only when
// it belongs to this process's user or to the folder's owner. Any other is
// refused as the kernel refuses it, EACCES (a look-up says refusedLink).
// A named pipe there is opened by the same rule, for reading too (the
// kernel's protected_fifos asks it only of a create): another user's pipe
// is EACCES (a look-up says refusedPipe), never waited on.
// On Windows reparse points are followed as the system follows them.

/// Opens an existing file for reading only, matching its name without regard
/// to the case of a-z.
Status openForReading(std::string_view name, File& file);

/// One read of at most `size` bytes; `got` < `size` means the data ended.
Status readBlock(const File& file, unsigned char* buffer, std::size_t size, std::size_t& got);

/// Writes every byte, straight to the system (61 when the disk takes fewer
/// bytes than it was given).
Status writeAll(const File& file, const char* bytes, std::size_t size);

/// What lies at a name, looked up as an open for reading finds it, without
/// opening it (so a pipe cannot block): what a replacement finds, and what
/// the companions' lookUp tells. A path through a plain file is
/// unreachable, not absent: a run reports it as a missing directory.
enum class FileKind {
    absent,
    regular,
    directory,
    pipe,        // a named pipe: reading waits for a writer
    device,      // a device other than the null device
    nullDevice,  // reads as an empty file, takes every write
    fullDevice,  // reads as endless zero bytes, takes no byte written (ENOSPC)
    other,       // a socket, links in a loop, or what else no open takes
    unreachable,
    refusedLink, // a symbolic link that the protected-links rule does not follow
    refusedPipe, // another user's named pipe in a shared sticky folder: never opened
};

/// The run's error number for a system error code met at a file step; a
/// missing name means 53 only at an open for reading.
enum class FileStep { openForReading, other };
int errorNumberFor(int systemCode, FileStep step);

/// The failure for a system code: its number and the code itself.
inline Status statusFor(int systemCode, FileStep step = FileStep::other)
{
    return Status{errorNumberFor(systemCode, step), systemCode};
}

// ---- Replacing a file: the primitives ---------------------------------------
// The policy (when a file is rewritten in place, what is reported where)
// lives in replacement.cpp; these do what they are told and no more.

/// What keeps a file from being written whatever its permission bits say:
/// an attribute that only root may take away (chattr +a, chattr +i).
enum class WriteLock {
    none,
    appendOnly,  // it may only grow: never rewritten, cut or replaced
    immutable,   // it may not change at all
};

/// What lies at a name that is to be replaced.
struct ReplaceTarget {
    SystemName path{};              // the file itself: links followed, its case as found
    bool exists = false;
    FileKind kind = FileKind::absent;
    // Why the file may not be written (none: it may): a directory, no write
    // bit at all (read-only for root too), the read-only attribute, an
    // append-only or immutable attribute (root too), or what the system
    // says of this user.
    Status writeRefusal{};
    WriteLock writeLock = WriteLock::none;  // behind a refusal of that kind
    // What every write to it meets, known without writing: the full device
    // takes no byte (ENOSPC). None where only the write can tell.
    Status writesMeet{};
    bool severalLinks = false;      // more than one hard link
    // Its folder's: one that may only grow takes a new file but lets none
    // be renamed or removed, so no new file may be made there to take its
    // place (known before one is made: it could not even be taken away).
    WriteLock folderLock = WriteLock::none;
    bool ownerCanBeKept = true;          // a new file can be given its owner and group
    bool guardsCanBeKept = true;         // and its access list and attributes
    std::uint64_t size = 0;
    std::uint32_t permissions = 0;  // the system's own: mode bits, or attributes
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

/// Finds the file that writing `name` reaches: the name an open for reading
/// takes (exact, else without regard to case), symbolic links followed to
/// the file they lead to. A link the protected-links rule refuses is
/// EACCES. The path found holds no link.
Status findReplaceTarget(std::string_view name, ReplaceTarget& target);

/// The same for a file that must be new: `name` itself, no link followed
/// and no other case looked for. Anything at that name, a link that leads
/// nowhere included, is EEXIST.
Status findNewFileTarget(std::string_view name, ReplaceTarget& target);

/// Opens an existing file for writing without cutting it, and without
/// waiting for a pipe's reader.
Status openExistingForWriting(const SystemName& path, File& file);

/// A name beside `target` that no other process uses: `attempt` tells the
/// tries apart. False when no such name fits, decided by the longest one any
/// process could make, so that a prediction and the run agree.
bool temporaryNameFor(const SystemName& target, unsigned attempt, SystemName& temporary);

/// True for a name that only a file in the making has: a new file of these
/// programs beside the one it replaces (~NAME.PID-N.new as Windows makes it,
/// .NAME.PID-N.new elsewhere), or the rf*.tmp that Windows' ReplaceFile
/// leaves. Both systems know both forms, since a folder is carried between
/// them. Never a user's sound.
bool isLeftover(std::string_view name);

/// Why a new file cannot be made. nameTooLong: no name beside the target
/// fits the system's path limit (MAX_PATH through the ANSI interface on
/// Windows), whatever the process and the attempt. noFolder: the folder it
/// would go in is not there.
enum class NewFileProblem { none, nameTaken, noPermission, noRoom, nameTooLong, noFolder, other };

/// What the system says of a name that passes its path limit.
Status nameTooLong();

/// Creates `temporary`, which must not exist yet, to take the place of
/// `old` (its attributes, where the system sets them at creation), open
/// for writing and for reading back what was written there. On a
/// failure `problem` tells what kind of refusal it was. Where the system can,
/// the file is marked to go when its handle closes, however the process ends
/// (Windows: a delete disposition, which putInPlace clears just before the
/// rename), so that not even a kill leaves it behind.
Status createNewFile(const SystemName& temporary, const ReplaceTarget& old, File& file,
                     NewFileProblem& problem);

/// What creating a new file beside `target` would meet, asked without
/// creating one.
NewFileProblem predictNewFileProblem(const ReplaceTarget& target);

/// What a new file could not be given of the old one's: each is no failure
/// of the copy, but a reason to rewrite the old file in place.
struct Refused {
    bool owner = false;   // its owner and group
    bool guards = false;  // its access list or another attribute that guards it
};

/// Gives a new file the old file's permission bits (never set-user-ID or
/// set-group-ID), its owner and group, and what else guards it (an access
/// control list, extended attributes), never more than the old file grants.
Status copyPermissions(const File& file, const ReplaceTarget& old, Refused& refused);

/// Makes sure the file has room for `size` bytes from its start, taking
/// the disk's room now rather than at the writes. The file's length and
/// bytes stay as they are. `full` is set when it failed for want of room (a full disk or
/// quota).
Status reserveRoom(const File& file, std::uint64_t size, bool& full);

/// Cuts the file to `size` bytes.
Status cutFile(const File& file, std::uint64_t size);

/// Puts what was written on the disk.
Status flushFile(const File& file);

/// Starts putting what was written on the disk, without waiting for it:
/// a later flushFileData of many files then waits for writes that went
/// out together. Only a hint; a system without it does nothing.
void startWriteback(const File& file);

/// Puts what was written on the disk, and what of the file's record
/// reading it back needs (its length), as flushFile does otherwise.
Status flushFileData(const File& file);

/// Puts the names of the folder that holds `name` on the disk: a file
/// renamed there keeps its new name after a crash.
Status flushFolderOf(const SystemName& name);

/// Closes the new file and renames it over the target in one step, in the
/// order the system needs (POSIX: close, then rename by name; Windows: the
/// rename by handle, MOVEFILE_REPLACE_EXISTING's own, then the close, whose
/// failure is known first); there is never a moment without the target. A
/// refusal that lasts a moment (a player or a scanner holding the file) is
/// tried again for about a second. A target that did not exist when it was
/// found takes no name that somebody has made meanwhile (EEXIST). After a
/// failure the target is as it was and the file is closed; the caller
/// removes `temporary`. `failed` tells which of the two steps it was.
enum class PutStep { close, rename };
Status putInPlace(File& file, const SystemName& temporary, const ReplaceTarget& target,
                  PutStep& failed);

// ---- Names made exclusively ---------------------------------------------------
// For a file that must be new at its final name (a first list, a first
// command file, a converted copy): never written through a name that
// somebody made between a check and the write.

/// Creates `name`, which must not exist yet, and opens it for writing (and
/// for reading back what was written there), with the permission bits
/// `mode` (less the umask; Windows: ignored). Never
/// through a symbolic link: a link at the name, one that leads nowhere
/// included, is a name that exists (EEXIST).
Status createExclusively(const SystemName& name, std::uint32_t mode, File& file);

/// Gives the file `from` the name `to` only while nothing has that name: a
/// name that exists, a link that leads nowhere included, is refused
/// (EEXIST) and both stay as they are. In one step where the system can;
/// else a second link made exclusively and the old name removed.
Status renameWithoutReplacing(const SystemName& from, const SystemName& to);

/// Removes a file; a failure is ignored, as nothing is left to do about it.
void removeFile(const SystemName& name);

/// From now on a signal (or console event) that ends the program removes
/// `name` first; nullptr takes the mark of the calling thread away. Each
/// thread has a mark of its own, so that workers that replace files side
/// by side leave none behind. Only SIGKILL can leave one. (Windows marks
/// the file itself at its creation, and the console events only keep it
/// marked; the name is not needed there.)
void markTemporary(const SystemName* name);

/// While held, the signals that end a program from outside (SIGTERM,
/// SIGHUP, SIGQUIT, SIGINT; Windows: the console's events) wait, and take
/// their usual effect once released: for writes over a file's old content,
/// which a stop part way would leave neither old nor new. Only SIGKILL
/// (Windows: a kill) is not held. For the thread that holds them.
void holdEndingSignals(bool hold);

/// Keeps the calling thread's mark on its name, no longer the thread's
/// (which may then mark another), for a new file that waits for a batch of
/// flushes: true with `held` set, or false where none can be kept (too
/// many are; or Windows, which needs none kept), leaving the mark the
/// thread's.
bool holdTemporaryMark(std::size_t& held);

/// Takes a mark that holdTemporaryMark kept away, from any thread.
void releaseTemporaryMark(std::size_t held);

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

/// Waits `milliseconds` (a wait for something outside, such as a server).
void pauseFor(std::int64_t milliseconds);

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
