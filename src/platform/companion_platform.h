#pragma once
// The companions' part of the seam between the programs and the operating
// system: what they do beyond a run (a folder's names and their troubles,
// the code pages, what lies at a name, a copy's readers, the processors,
// other programs). platform/platform.h holds the run's part, which this one
// builds on; companion_platform_posix.cpp or companion_platform_windows.cpp
// defines these, with companion_platform_common.cpp for what both share, and
// the build links one of them into the companions alone.
#if defined(ROTATION_RUN)
#error "tonvale and tonvix use the run's part of the platform alone (platform/platform.h)"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "platform/platform.h"

namespace platform {

// ---- The process ------------------------------------------------------------

/// Writes every byte to standard output or standard error, an interrupted
/// write made again. Returns what the writes met.
Status writeStandardOutput(std::string_view text);
Status writeStandardError(std::string_view text);

/// The processors this process may run on (its affinity, as nproc counts
/// them), at least 1.
std::size_t processorCount();

/// True when standard error is a terminal (a console on Windows): there a
/// line rewritten in place can show how far a long task has come.
bool standardErrorIsTerminal();

// ---- Files ------------------------------------------------------------------
// Names are followed through symbolic links as platform.h says.

/// Reads as readBlock does, from `offset` on, without moving the file's
/// position: threads may read one file at places of their own.
Status readBlockAt(const File& file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
                   std::size_t& got);

/// Writes every byte as writeAll does, at `offset`, without moving the
/// file's position: threads may write their own parts of one file.
Status writeAllAt(const File& file, std::uint64_t offset, const char* bytes, std::size_t size);

/// The size of an open file in bytes.
Status sizeOf(const File& file, std::uint64_t& size);

/// What an open file is now, as the system's record of it says, in one
/// look: its size, when its content last changed, and who owns it.
struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's steps: nanoseconds (Windows: 100 ns)
    std::uint32_t owner = 0;
    bool ownerKnown = false;    // Windows gives a file no owner of this kind
};
Status factsOf(const File& file, FileFacts& facts);

/// The owner that the files this process makes get (POSIX: its effective
/// user); ownerKnown false on Windows.
FileFacts processOwner();

/// Moves to `offset` from the start of the file.
Status setFilePosition(const File& file, std::uint64_t offset);

/// Gives `copy`, a new file this process made of the open file `source`'s
/// content, no more readers than `source` has: its permission bits (never
/// set-user-ID or set-group-ID), owner and group and access list, as
/// copyPermissions gives them. Where its owner, its group or what else
/// guards it cannot be given, the copy is readable by its maker alone (by
/// everyone, when everyone may read the source and no access list guards
/// it); `narrowed` says when it has fewer readers than the source.
Status copyReaders(const File& copy, const File& source, bool& narrowed);

/// Gives `copy`, a new file this process made readable by itself alone for
/// the open file `source`'s content, the bits a new file gets (less the
/// umask) that `source` also has, without the group's where its group is
/// another: no more readers than the source, as cp gives a copy. Its owner
/// and group stay this process's (Windows: nothing to do).
Status narrowToSource(const File& copy, const File& source);

/// True when `target`, a file that exists, belongs to another user in a
/// sticky folder that others may write, as the rule for links tells it
/// (neither this process's user nor the folder's owner): whatever is
/// copied over it would be theirs to read. False on Windows.
bool theirsInSharedFolder(const ReplaceTarget& target);

// ---- What lies at a name, and a folder's names --------------------------------

/// Sets `kind` to what lies at `name`, and `found` (when given) to the name
/// as the folder spells it. A look-up that fails (an I/O error, a folder
/// that may not be searched, a failed scan) is a failure, never an absent
/// file.
Status lookUp(std::string_view name, FileKind& kind, std::string* found = nullptr);

/// The same for the exact name alone, without looking for it in another
/// case (on Windows, where names never depend on case, the same).
Status lookUpExactly(std::string_view name, FileKind& kind);

/// Opens a file whose bytes are read as data, a sound above all: found as
/// openForReading finds it, but never waiting (a pipe without a writer)
/// and never handing out anything but a regular file, which is checked on
/// the open file before a byte is read. `kind` says what lies at the name,
/// so that a refusal can say why: 53 when nothing is there, 75 for a
/// directory, a pipe, a device or a refused link (the system's code 0 where
/// the system refused nothing).
Status openRegularForReading(std::string_view name, File& file, FileKind& kind);

/// What makes a file itself whatever its names: two names of one file have
/// equal identities. Unknown where nothing is there or the system does not
/// tell; an unknown identity equals none.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    bool known = false;

    [[nodiscard]] bool sameAs(const FileIdentity& other) const
    {
        return known && other.known && device == other.device && node == other.node;
    }
};

/// The short way of openRegularForReading, for a check that reads the head
/// of many files: a name of the current folder that its listing showed as
/// a plain file, opened without a look before and without waiting, and
/// kept only when the open file is a regular one, its size in `size`.
/// Anything but a regular file (a link, nothing, a pipe) leaves `file`
/// closed for the long way to tell, and is no failure; any other failed
/// open or look is.
Status openListedPlainFile(std::string_view name, File& file, std::uint64_t& size,
                           FileIdentity& identity);

/// 0 when an existing file may be opened for reading by this process, or
/// what opening it would meet; asked without opening it.
Status mayRead(std::string_view name);

/// Why no program can open a file by the name its folder shows. Windows
/// programs name files through the ANSI code page and the system's own rules,
/// so a name made on another system may not reach its file; elsewhere every
/// name does.
enum class NameTrouble {
    none,
    notSpelled,        // a character the ANSI code page has no byte for (shown as ?)
    refusedCharacter,  // one of < > : " / \ | ? * or a control byte
    trailingDotOrBlank,  // the system drops it, so the name leads elsewhere
    device,            // the name is taken for a device (see isDeviceName)
};

/// A name found in a folder, as the programs' file interface spells it.
struct FolderEntry {
    std::string name;
    NameTrouble trouble = NameTrouble::none;
    // The listing itself shows a regular file (never a link); false where
    // it does not say.
    bool plainFile = false;
};

/// Sets `entries` to the names in the current directory, "." and ".." left
/// out, in the order the system gives them: a name no program can open is
/// one entry with its trouble, never a failure of the whole folder.
Status listFolderEntries(std::vector<FolderEntry>& entries);

/// The names alone, those that a program can spell (a device's name
/// included: it is still a name). For the companions; a run never lists a
/// folder but to match a name.
Status listFolder(std::vector<std::string>& names);

/// The same, with each name's plainFile beside it.
Status listFolder(std::vector<FolderEntry>& names);

/// True when Windows takes `name` (its last part, after any / or \ or a
/// drive) for a device: CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9,
/// CONIN$ or CONOUT$, in any case, with any extension and any trailing dots,
/// blanks or colons. On every system, since a list is carried between them.
bool isDeviceName(std::string_view name);

/// True when `name`, resolved from the current directory, stays within the
/// path limit of the system's file calls: on Windows MAX_PATH, the end
/// included, through the ANSI interface (which cmd meets too); elsewhere
/// PATH_MAX, and NAME_MAX for its last part.
bool pathFits(std::string_view name);

/// The code pages that read a name's bytes on Windows: the file interface's,
/// through which the programs and toncopy open files (the ANSI code page),
/// and cmd's, which reads a command file in the console's code page (the
/// OEM code page, unless chcp changed it). Both 0 elsewhere: a name is its
/// bytes.
struct CodePages {
    unsigned programs = 0;
    unsigned cmd = 0;
};
CodePages codePages();

/// True when cmd reads `bytes` as other characters than the programs do, so
/// that its copy names another file: bytes outside ASCII that the two code
/// pages spell differently. Never on a system without code pages.
bool cmdReadsOtherCharacters(std::string_view bytes);

/// True when `name`, which names no file as the programs read its bytes (in
/// the ANSI code page), is UTF-8 outside ASCII that names a file read so:
/// a list written by hand in UTF-8. Never on a system that reads a name's
/// bytes as they stand.
bool namesFileAsUtf8(std::string_view name);

/// True when both names lead to one and the same existing file.
bool sameFile(std::string_view first, std::string_view second);

/// The identity of the file that `name` leads to, found as sameFile finds it.
FileIdentity identityOf(std::string_view name);

/// True when two names are the same name to a run: a-z without regard to
/// case, every other byte as it stands.
bool sameName(std::string_view first, std::string_view second);

/// Makes `path` the current directory.
Status enterFolder(std::string_view path);

/// The system's words for `code`, as strerror or FormatMessage give them.
std::string systemErrorText(int code);

// ---- Other programs ---------------------------------------------------------

/// The program `name` as the search path (PATH) finds it, in `path`: the
/// first regular file that may be run, in a directory named from the root.
/// An empty or relative directory of the path, which would find a program
/// in whatever folder is current (one that others may write), is passed
/// over. False when there is none.
bool findProgram(std::string_view name, std::string& path);

/// How a program run by ChildProgram ended.
struct ProgramEnd {
    bool exited = false;  // by itself, with `code`
    int code = 0;
    int signal = 0;       // POSIX: the signal that ended it, when it did not exit
    bool endedEarly = false;  // ended by finish() before its output was read to its end
};

/// A program run without a shell, straight from its path and its argument
/// vector (never a command line a shell reads), its standard output read
/// here through a pipe and its standard error kept, the first few
/// kilobytes of it, for the reason of a failure. Its standard input is
/// the file given, or the null device. It never outlives this object, nor
/// the program that started it: a signal that ends the program ends it
/// too (and on Linux so does its parent's death, a SIGKILL included).
/// Move-only.
class ChildProgram {
public:
    ChildProgram() = default;
    ~ChildProgram();
    ChildProgram(ChildProgram&& other) noexcept;
    ChildProgram& operator=(ChildProgram&& other) noexcept;
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    /// Starts `path` (found by findProgram) with `arguments`, the first of
    /// which is its own name, reading `input` (open for reading; nullptr:
    /// the null device) from its start, at its own position.
    [[nodiscard]] static Status start(const std::string& path, const std::vector<std::string>& arguments,
                                      const File* input, ChildProgram& child);

    [[nodiscard]] bool running() const;

    /// Reads at most `size` bytes of its standard output; `got` is 0 at its
    /// end. Its standard error is gathered meanwhile, so that neither pipe
    /// can fill and stop it.
    [[nodiscard]] Status read(unsigned char* buffer, std::size_t size, std::size_t& got);

    /// Waits for it to end, ending it first when its output was not read to
    /// its end, and reaps it. What it wrote on standard error is kept.
    [[nodiscard]] Status finish(ProgramEnd& end);

    /// What it wrote on standard error (its first few kilobytes).
    [[nodiscard]] const std::string& errorOutput() const { return errors_; }

private:
    void endQuietly();

    std::intptr_t process_ = -1;  // POSIX: its pid; Windows: its process handle
    File output_;
    File errorPipe_;
    std::string errors_;
    int slot_ = -1;               // POSIX: its place among those a signal ends
    bool outputEnded_ = false;
};

}  // namespace platform
