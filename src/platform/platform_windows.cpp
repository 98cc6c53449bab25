// The platform layer on Windows: files through the Win32 file API with no
// buffering of its own, the console through its screen buffer (CONOUT$), the
// clock from the local time of day, Ctrl+C and Ctrl+Break through a console
// control handler.

#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "errors.h"
#include "platform_common.h"

namespace platform {

namespace {

HANDLE handleOf(FileHandle file)
{
    return reinterpret_cast<HANDLE>(file);
}

FileHandle fileOf(HANDLE handle)
{
    return reinterpret_cast<FileHandle>(handle);
}

// What the call named `call` met, the system's code kept beside the
// run's number for it.
Status failure(const char* call, DWORD code, FileStep step = FileStep::other)
{
    Status status = statusFor(static_cast<int>(code), step);
    status.call = call;
    return status;
}

Status lastError(const char* call, FileStep step = FileStep::other)
{
    return failure(call, GetLastError(), step);
}

// ---- System calls -------------------------------------------------------------
// Each call the programs make, once, so that a test build can make it fail
// (the hook sets the last error).

// `file` is the path the call is made on, or nullptr; a handle's is the
// name it was opened under.
bool injected(const char* call, const char* file = nullptr)
{
    if (const int code = testhooks::injectedError(call, file); code != 0) {
        SetLastError(static_cast<DWORD>(code));
        return true;
    }
    return false;
}

DWORD attributesOf(const char* path)
{
    return injected("stat", path) ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path);
}

bool informationOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information)
{
    return !injected("stat", testhooks::nameOf(fileOf(handle))) &&
           GetFileInformationByHandle(handle, &information) != 0;
}

// Everyone may go on reading, writing and replacing a file we have open.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A player, an indexer or a scanner may hold a file for a moment, as git's
// mingw_rename knows: a refusal of that kind is tried again for about a
// second, waiting a little longer each time.
class MomentaryRefusals {
public:
    /// True, after a pause, when `error` may pass and there is time left.
    bool waitAfter(DWORD error)
    {
        const bool momentary = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                               error == ERROR_ACCESS_DENIED ||
                               error == ERROR_UNABLE_TO_REMOVE_REPLACED;
        if (!momentary || GetTickCount64() >= deadline_) {
            return false;
        }
        Sleep(pause_);
        pause_ = std::min<DWORD>(pause_ * 2, 200);
        return true;
    }

private:
    ULONGLONG deadline_ = GetTickCount64() + 1000;
    DWORD pause_ = 10;
};

// Every open: a momentary refusal is tried again, reading included. A
// read-only file refuses writing for good; waiting changes nothing.
HANDLE createFile(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    const bool writing = (access & GENERIC_WRITE) != 0;
    MomentaryRefusals refusals;
    for (;;) {
        const HANDLE handle =
            injected("open", path)
                ? INVALID_HANDLE_VALUE
                : CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            testhooks::noteOpened(fileOf(handle), path);
            return handle;
        }
        const DWORD error = GetLastError();
        const DWORD attributes = writing ? GetFileAttributesA(path) : INVALID_FILE_ATTRIBUTES;
        const bool readOnly =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (readOnly || !refusals.waitAfter(error)) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
}

}  // namespace

int errorNumberFor(int systemCode, FileStep /*step*/)
{
    switch (static_cast<DWORD>(systemCode)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_DRIVE:  // the drive named does not exist
        return ErrorNumber::fileNotFound;
    case ERROR_PATH_NOT_FOUND:
        return ErrorNumber::pathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
        return ErrorNumber::tooManyFiles;
    case ERROR_ACCESS_DENIED:
        return ErrorNumber::accessRefused;
    case ERROR_WRITE_PROTECT:
        return ErrorNumber::writeProtected;
    case ERROR_NOT_READY:
        return ErrorNumber::driveNotReady;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
        return ErrorNumber::mediumFailed;
    case ERROR_BAD_UNIT:
    case ERROR_GEN_FAILURE:
        return ErrorNumber::deviceFailed;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ErrorNumber::diskFull;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ErrorNumber::noMemory;
    case ERROR_SHARING_VIOLATION:  // another program holds the file
    case ERROR_LOCK_VIOLATION:
    default:
        return ErrorNumber::otherFailure;
    }
}

std::string systemErrorText(int code)
{
    char text[512];
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string_view words{text, length};
    // The system's message ends with a full stop and a line end.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' ||
                              words.back() == '.' || words.back() == ' ')) {
        words.remove_suffix(1);
    }
    if (words.empty()) {
        return "system error " + std::to_string(code);
    }
    return std::string{words};
}

// ---- The process --------------------------------------------------------------

void prepareProcess()
{
    // Windows gives a missing standard handle no number that a file could
    // take, and has no signals for a closed pipe or a size limit.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        detail::noteStandardOutputClosed();
    }
}

FileHandle detail::standardOutput()
{
    return fileOf(GetStdHandle(STD_OUTPUT_HANDLE));
}

FileHandle detail::standardError()
{
    return fileOf(GetStdHandle(STD_ERROR_HANDLE));
}

// ---- Files ----------------------------------------------------------------

Status openForReading(std::string_view name, File& file)
{
    const SystemName path = systemName(name);
    if (!path.fits) {
        return failure(nullptr, ERROR_FILENAME_EXCED_RANGE, FileStep::openForReading);
    }
    // Names already match without regard to case here.
    const HANDLE handle = createFile(path.text, GENERIC_READ, shareAll, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
        return lastError("CreateFile", FileStep::openForReading);
    }
    file = File{fileOf(handle)};
    return {};
}

Status detail::readOnce(FileHandle file, unsigned char* buffer, std::size_t size,
                        std::size_t& count)
{
    DWORD got = 0;
    count = 0;
    if (injected("read", testhooks::nameOf(file)) ||
        ReadFile(handleOf(file), buffer, static_cast<DWORD>(size), &got, nullptr) == 0) {
        const DWORD error = GetLastError();
        // The end of a file or of a pipe's data is no failure.
        return error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE ? Status{}
                                                                       : failure("ReadFile", error);
    }
    count = got;
    return {};
}

Status detail::writeOnce(FileHandle file, const char* bytes, std::size_t size, std::size_t& count)
{
    DWORD written = 0;
    count = 0;
    if (injected("write", testhooks::nameOf(file)) ||
        WriteFile(handleOf(file), bytes, static_cast<DWORD>(size), &written, nullptr) == 0) {
        return lastError("WriteFile");
    }
    count = written;
    return {};
}

Status detail::closeHandle(FileHandle file)
{
    const bool failing = injected("close", testhooks::nameOf(file));
    testhooks::noteClosed(file);
    if (failing) {
        const DWORD code = GetLastError();
        CloseHandle(handleOf(file));
        return failure("CloseHandle", code);
    }
    if (CloseHandle(handleOf(file)) == 0) {
        return lastError("CloseHandle");
    }
    return {};
}

Status sizeOf(const File& file, std::uint64_t& size)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (!informationOf(handleOf(file.handle()), information)) {
        return lastError("GetFileInformationByHandle");
    }
    size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32U) | information.nFileSizeLow;
    return {};
}

Status lookUp(std::string_view name, FileKind& kind, std::string* found)
{
    kind = FileKind::absent;
    if (found != nullptr) {
        *found = std::string{name};
    }
    const SystemName path = systemName(name);
    if (!path.fits) {
        kind = FileKind::unreachable;
        return failure(nullptr, ERROR_FILENAME_EXCED_RANGE, FileStep::openForReading);
    }
    const DWORD attributes = attributesOf(path.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A missing folder of the path leaves the name absent, as on POSIX.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return {};
        }
        kind = FileKind::unreachable;
        return failure("GetFileAttributes", error, FileStep::openForReading);
    }
    if (found != nullptr) {
        // The name as the folder spells it.
        WIN32_FIND_DATAA data{};
        const HANDLE search = FindFirstFileA(path.text, &data);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            *found = std::string{detail::folderPart(name)} + data.cFileName;
        }
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        kind = FileKind::directory;
    } else {
        kind = (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? FileKind::device : FileKind::regular;
    }
    return {};
}

Status lookUpExactly(std::string_view name, FileKind& kind)
{
    return lookUp(name, kind);
}

Status openRegularForReading(std::string_view name, File& file, FileKind& kind)
{
    // Reparse points are followed as the system follows them. A name in a
    // folder is never a pipe here; a device answers to names of its own.
    if (const Status status = lookUp(name, kind); status.failed()) {
        return status;
    }
    switch (kind) {
    case FileKind::regular: break;
    case FileKind::absent:
        return failure("CreateFile", ERROR_FILE_NOT_FOUND, FileStep::openForReading);
    default: return failedWith(ErrorNumber::accessRefused);
    }
    File opened;
    if (const Status status = openForReading(name, opened); status.failed()) {
        return status;
    }
    // Checked on what was opened, before a byte is read: only a file on a
    // disk is read as data, never a console, a pipe or another device.
    const HANDLE handle = handleOf(opened.handle());
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        kind = FileKind::device;
        return failedWith(ErrorNumber::accessRefused);
    }
    if (!informationOf(handle, information)) {
        return lastError("GetFileInformationByHandle");
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        kind = FileKind::directory;
        return Status{ErrorNumber::accessRefused, 0};
    }
    file = std::move(opened);
    return {};
}

Status mayRead(std::string_view name)
{
    // Windows tells the right to read only by opening: the open for reading
    // shares everything, so it disturbs nobody.
    File file;
    if (const Status status = openForReading(name, file); status.failed()) {
        return status;
    }
    return file.close();
}

Status listFolder(std::vector<std::string>& names)
{
    names.clear();
    WIN32_FIND_DATAA found{};
    const HANDLE search = injected("scan", ".") ? INVALID_HANDLE_VALUE : FindFirstFileA("*", &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? Status{} : failure("FindFirstFile", error);
    }
    DWORD error = 0;
    do {
        const std::string_view name = found.cFileName;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
        if (injected("scan", ".") || FindNextFileA(search, &found) == 0) {
            error = GetLastError();
        }
    } while (error == 0);
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? Status{} : failure("FindNextFile", error);
}

namespace {

bool identityOf(const SystemName& path, BY_HANDLE_FILE_INFORMATION& information)
{
    const HANDLE handle =
        createFile(path.text, 0, shareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = informationOf(handle, information);
    CloseHandle(handle);
    return known;
}

}  // namespace

bool sameFile(std::string_view first, std::string_view second)
{
    const SystemName a = systemName(first);
    const SystemName b = systemName(second);
    BY_HANDLE_FILE_INFORMATION one{};
    BY_HANDLE_FILE_INFORMATION other{};
    return a.fits && b.fits && identityOf(a, one) && identityOf(b, other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

Status enterFolder(std::string_view path)
{
    const SystemName folder = systemName(path);
    if (!folder.fits) {
        return failure(nullptr, ERROR_FILENAME_EXCED_RANGE, FileStep::openForReading);
    }
    if (injected("chdir", folder.text) || SetCurrentDirectoryA(folder.text) == 0) {
        return lastError("SetCurrentDirectory", FileStep::openForReading);
    }
    return {};
}

// ---- Replacing a file ---------------------------------------------------------

namespace {

// The attributes a new file takes from the one it replaces; read-only is
// refused before it comes to this.
constexpr DWORD keptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

Status findReplaceTarget(std::string_view name, ReplaceTarget& target)
{
    target = ReplaceTarget{};
    target.path = systemName(name);
    if (!target.path.fits) {
        return failure(nullptr, ERROR_FILENAME_EXCED_RANGE);
    }
    DWORD attributes = attributesOf(target.path.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? Status{} : failure("GetFileAttributes", error);
    }
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, a symbolic link or a
    // junction leads to the file it names, whose final path is the target.
    const HANDLE handle =
        createFile(target.path.text, 0, shareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A link that leads nowhere is replaced like an absent file.
        return error == ERROR_FILE_NOT_FOUND ? Status{} : failure("CreateFile", error);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = informationOf(handle, information);
    const DWORD error = GetLastError();
    if (known) {
        // The final path, asked of every file: Wine shows a Unix symbolic
        // link as a plain file, with no reparse point to tell it by.
        char final[sizeof target.path.text];
        const DWORD length =
            injected("readlink", target.path.text)
                ? 0
                : GetFinalPathNameByHandleA(handle, final, sizeof final, FILE_NAME_NORMALIZED);
        if (length > 0 && length < sizeof final) {
            target.path = systemName({final, length});
            attributes = information.dwFileAttributes;
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            const DWORD failed = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
            CloseHandle(handle);
            return failure("GetFinalPathNameByHandle", failed);
        }
    }
    CloseHandle(handle);
    if (!known) {
        return failure("GetFileInformationByHandle", error);
    }
    target.exists = true;
    target.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory
                  : (attributes & FILE_ATTRIBUTE_DEVICE) != 0  ? FileKind::other
                                                               : FileKind::regular;
    // Read-only for every user, an administrator included.
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        target.writeRefusal = failure("CreateFile", ERROR_ACCESS_DENIED);
    }
    target.severalLinks = information.nNumberOfLinks > 1;
    target.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32U) |
                  information.nFileSizeLow;
    target.permissions = attributes;
    // The new file takes the old one's security descriptor at the rename.
    target.ownerKept = true;
    target.guardsKept = true;
    return {};
}

Status findNewFileTarget(std::string_view name, ReplaceTarget& target)
{
    target = ReplaceTarget{};
    target.path = systemName(name);
    if (!target.path.fits) {
        return failure(nullptr, ERROR_FILENAME_EXCED_RANGE);
    }
    if (attributesOf(target.path.text) != INVALID_FILE_ATTRIBUTES) {
        return failure("CreateFile", ERROR_FILE_EXISTS);
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? Status{}
               : failure("GetFileAttributes", error);
}

Status openExistingForWriting(const SystemName& path, File& file)
{
    // OPEN_EXISTING, not CREATE_ALWAYS: the latter is refused for a hidden
    // or system file, and would cut the file.
    const HANDLE handle =
        createFile(path.text, GENERIC_WRITE, shareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
        return lastError("CreateFile");
    }
    file = File{fileOf(handle)};
    return {};
}

bool temporaryNameFor(const SystemName& target, unsigned attempt, SystemName& temporary)
{
    return detail::temporaryNameBeside(target, '~',
                                       static_cast<unsigned long>(GetCurrentProcessId()), attempt,
                                       temporary);
}

Status createNewFile(const SystemName& temporary, const ReplaceTarget& old, File& file,
                     NewFileProblem& problem)
{
    problem = NewFileProblem::none;
    const DWORD attributes = old.exists ? old.permissions & keptAttributes : 0;
    const HANDLE handle = injected("open", temporary.text) ? INVALID_HANDLE_VALUE
                                           : CreateFileA(temporary.text, GENERIC_WRITE, 0, nullptr,
                                                         CREATE_NEW,
                                                         attributes != 0 ? attributes
                                                                         : FILE_ATTRIBUTE_NORMAL,
                                                         nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        problem = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                      ? NewFileProblem::nameTaken
                  : error == ERROR_ACCESS_DENIED ? NewFileProblem::noPermission
                  : error == ERROR_DISK_FULL     ? NewFileProblem::noRoom
                  : error == ERROR_PATH_NOT_FOUND ? NewFileProblem::noFolder
                                                 : NewFileProblem::other;
        return failure("CreateFile", error);
    }
    testhooks::noteOpened(fileOf(handle), temporary.text);
    file = File{fileOf(handle)};
    return {};
}

NewFileProblem predictNewFileProblem(const ReplaceTarget& target)
{
    const std::string_view folder = detail::folderPart(target.path.text);
    const SystemName name = systemName(folder.empty() ? std::string_view(".\\") : folder);
    if (const DWORD attributes = GetFileAttributesA(name.text);
        attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        const DWORD error = GetLastError();
        if (attributes != INVALID_FILE_ATTRIBUTES || error == ERROR_FILE_NOT_FOUND ||
            error == ERROR_PATH_NOT_FOUND) {
            return NewFileProblem::noFolder;
        }
    }
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExA(name.text, &available, nullptr, nullptr) != 0 &&
        available.QuadPart == 0) {
        return NewFileProblem::noRoom;
    }
    return NewFileProblem::none;
}

Status copyPermissions(const File& /*file*/, const ReplaceTarget& /*old*/, Refused& refused)
{
    // The attributes were given at creation; the security descriptor goes
    // with the replacement at the rename.
    refused = Refused{};
    return {};
}

Status setFilePosition(const File& file, std::uint64_t offset)
{
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (injected("seek", testhooks::nameOf(file.handle())) ||
        SetFilePointerEx(handleOf(file.handle()), distance, nullptr, FILE_BEGIN) == 0) {
        return lastError("SetFilePointerEx");
    }
    return {};
}

Status reserveRoom(const File& file, std::uint64_t size, bool& full)
{
    full = false;
    // The room is allocated without moving the file's end: rewritten in
    // place, a file that the rewrite then fails to fill keeps its old
    // length and bytes.
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (!injected("reserve", testhooks::nameOf(file.handle())) &&
        SetFileInformationByHandle(handleOf(file.handle()), FileAllocationInfo, &allocation,
                                   sizeof allocation) != 0) {
        return {};
    }
    const DWORD error = GetLastError();
    // A file system that cannot allocate ahead (or Wine, which does not
    // implement it) still takes the writes.
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED) {
        return {};
    }
    full = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
    return failure("SetFileInformationByHandle", error);
}

Status cutFile(const File& file, std::uint64_t size)
{
    if (const Status status = setFilePosition(file, size); status.failed()) {
        return status;
    }
    if (injected("truncate", testhooks::nameOf(file.handle())) ||
        SetEndOfFile(handleOf(file.handle())) == 0) {
        return lastError("SetEndOfFile");
    }
    return {};
}

Status flushFile(const File& file)
{
    if (injected("sync", testhooks::nameOf(file.handle())) ||
        FlushFileBuffers(handleOf(file.handle())) == 0) {
        return lastError("FlushFileBuffers");
    }
    return {};
}

Status createExclusively(const SystemName& name, std::uint32_t /*mode*/, File& file)
{
    const HANDLE handle = injected("open", name.text)
                              ? INVALID_HANDLE_VALUE
                              : CreateFileA(name.text, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return lastError("CreateFile");
    }
    testhooks::noteOpened(fileOf(handle), name.text);
    file = File{fileOf(handle)};
    return {};
}

Status renameWithoutReplacing(const SystemName& from, const SystemName& to)
{
    // Without MOVEFILE_REPLACE_EXISTING a name that exists is refused.
    MomentaryRefusals refusals;
    for (;;) {
        if (!injected("rename", from.text) &&
            MoveFileExA(from.text, to.text, MOVEFILE_WRITE_THROUGH) != 0) {
            return {};
        }
        const DWORD error = GetLastError();
        if (!refusals.waitAfter(error)) {
            return failure("MoveFileEx", error);
        }
    }
}

Status putInPlace(const SystemName& temporary, const ReplaceTarget& target)
{
    // A name that nobody had when the target was found is not taken from
    // somebody who made it since.
    if (!target.exists) {
        return renameWithoutReplacing(temporary, target.path);
    }
    MomentaryRefusals refusals;
    for (;;) {
        DWORD error = 0;
        if (injected("rename", temporary.text)) {
            error = GetLastError();
        } else if (target.exists &&
                   ReplaceFileA(target.path.text, temporary.text, nullptr,
                                REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0) {
            // ReplaceFile keeps the old file's attributes and security
            // descriptor.
            return {};
        } else {
            error = target.exists ? GetLastError() : 0;
            // Where the file system cannot replace, MoveFileEx still does,
            // with the attributes the new file was made with.
            if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION &&
                error != ERROR_UNABLE_TO_REMOVE_REPLACED) {
                if (MoveFileExA(temporary.text, target.path.text,
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
                    return {};
                }
                error = GetLastError();
            }
        }
        if (!refusals.waitAfter(error)) {
            return failure("MoveFileEx",
                           error == ERROR_UNABLE_TO_REMOVE_REPLACED ? ERROR_SHARING_VIOLATION
                                                                    : error);
        }
    }
}

void removeFile(const SystemName& name)
{
    if (!injected("unlink", name.text)) {
        DeleteFileA(name.text);
    }
}

namespace {

// The temporary file that closing the console, logging off or a break key
// that ends the program removes first. The handler runs on a thread of its
// own; the name is complete before it is marked.
char temporaryToRemove[sizeof SystemName::text];
std::atomic<bool> temporaryMarked{false};
std::atomic<bool> breakKeyCaught{false};
bool cleanupInstalled = false;

BOOL WINAPI removeTemporary(DWORD event)
{
    const bool ends = !((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && breakKeyCaught);
    if (ends && temporaryMarked.exchange(false)) {
        DeleteFileA(temporaryToRemove);
    }
    return FALSE;  // the next handler, or the system's, takes its usual course
}

}  // namespace

void markTemporary(const SystemName* name)
{
    temporaryMarked = false;
    if (name == nullptr) {
        return;
    }
    std::memcpy(temporaryToRemove, name->text, std::strlen(name->text) + 1);
    if (!cleanupInstalled) {
        cleanupInstalled = true;
        SetConsoleCtrlHandler(removeTemporary, TRUE);
    }
    temporaryMarked = true;
}

// ---- Console ----------------------------------------------------------------

namespace {

bool consoleOpened = false;
HANDLE consoleHandle = INVALID_HANDLE_VALUE;

constexpr WORD lightGreyOnBlack = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
constexpr std::string_view consoleLineEnd = "\r\n";

// The console's screen buffer, or INVALID_HANDLE_VALUE when the process has
// no console. Opened by name, so a redirected standard output changes
// nothing.
HANDLE screenBuffer()
{
    if (!consoleOpened) {
        consoleOpened = true;
        consoleHandle = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    0, nullptr);
    }
    return consoleHandle;
}

// Console output is best effort: nothing is left to tell about a failure.
void writeConsole(HANDLE handle, std::string_view text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        DWORD count = 0;
        if (WriteFile(handle, text.data() + written, static_cast<DWORD>(text.size() - written),
                      &count, nullptr) == 0 ||
            count == 0) {
            return;
        }
        written += count;
    }
}

HANDLE consoleOutput()
{
    const HANDLE console = screenBuffer();
    return console != INVALID_HANDLE_VALUE ? console : GetStdHandle(STD_ERROR_HANDLE);
}

}  // namespace

void showText(std::string_view text)
{
    const HANDLE console = screenBuffer();
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(console, &info) == 0) {
        writeConsole(consoleOutput(), text);
        return;
    }
    const long width = info.dwSize.X > 0 ? info.dwSize.X : 80;
    const long left = width - info.dwCursorPosition.X;  // the cursor's column is 0-based
    const auto length = static_cast<long>(text.size());
    if (length > left && length <= width) {
        writeConsole(console, consoleLineEnd);
    }
    SetConsoleTextAttribute(console, lightGreyOnBlack);
    writeConsole(console, text);
    SetConsoleTextAttribute(console, info.wAttributes);
}

void showLineEnd()
{
    writeConsole(consoleOutput(), consoleLineEnd);
}

// ---- Clock ------------------------------------------------------------------

std::uint32_t clockTicks()
{
    std::uint32_t ticks = 0;
    if (testhooks::scriptedTicks(ticks)) {
        return ticks;
    }
    SYSTEMTIME local{};
    GetLocalTime(&local);
    const std::int64_t milliseconds =
        ((local.wHour * 60LL + local.wMinute) * 60LL + local.wSecond) * 1000LL + local.wMilliseconds;
    return static_cast<std::uint32_t>(milliseconds * 1193180LL / (65536LL * 1000LL));
}

std::int64_t steadyMilliseconds()
{
    return static_cast<std::int64_t>(GetTickCount64());
}

void pauseBriefly()
{
    Sleep(1);
}

// ---- Break key --------------------------------------------------------------

namespace {

// The handler runs on a thread of its own, hence the atomic.
std::atomic<bool> breakRequested{false};

BOOL WINAPI recordBreak(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        breakRequested.store(true);
        return TRUE;  // consumed: the system's own handling never sees it
    }
    return FALSE;
}

}  // namespace

void catchBreakKey()
{
    breakKeyCaught = true;
    SetConsoleCtrlHandler(recordBreak, TRUE);
}

bool takeBreakRequest()
{
    return breakRequested.exchange(false);
}

void discardTypedKeys()
{
    const HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr);
    if (input != INVALID_HANDLE_VALUE) {
        FlushConsoleInputBuffer(input);
        CloseHandle(input);
    }
}

}  // namespace platform
