// The run's part of the platform layer on Windows: files through the Win32
// file API with no buffering of its own, the replacement's primitives, the
// console through its screen buffer (CONOUT$), the clock from the local time
// of day, Ctrl+C and Ctrl+Break through a console control handler. What the
// companions' part shares with it is in platform_windows.h.

#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "ascii.h"
#include "errors.h"
#include "platform/platform_common.h"
#include "platform/platform_windows.h"

namespace platform {

using namespace windows;

namespace {

// ---- The new file in the making ------------------------------------------------
// A new file is marked to go when its handle closes (a delete disposition)
// from the moment it is made until just before its rename: however the
// process ends, by a kill, a console event or a signal under Wine, the
// system's close of its handles removes it. The console handler runs on a
// thread of its own; this lock keeps it from meeting the file between
// the two steps of a creation or of a rename.
struct NewFileInMaking {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE handle = INVALID_HANDLE_VALUE;  // open, not yet renamed
    bool goesAtClose = false;
    bool ending = false;  // a console event is ending the program
};
NewFileInMaking newFile;

class Locked {
public:
    Locked() { AcquireSRWLockExclusive(&newFile.lock); }
    ~Locked() { ReleaseSRWLockExclusive(&newFile.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

bool setGoesAtClose(HANDLE handle, bool goes)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = goes ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Its handle is closing: nothing more to guard.
void forgetNewFile(HANDLE handle)
{
    const Locked locked;
    if (newFile.handle == handle) {
        newFile.handle = INVALID_HANDLE_VALUE;
        newFile.goesAtClose = false;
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

namespace {

// Where a read or write at `offset` of a synchronous handle goes.
OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    place.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return place;
}

}  // namespace

Status detail::readOnceAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
                          std::size_t& count)
{
    DWORD got = 0;
    count = 0;
    OVERLAPPED place = at(offset);
    if (injected("read", testhooks::nameOf(file)) ||
        ReadFile(handleOf(file), buffer, static_cast<DWORD>(size), &got, &place) == 0) {
        const DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF ? Status{} : failure("ReadFile", error);
    }
    count = got;
    return {};
}

Status detail::writeOnceAt(FileHandle file, std::uint64_t offset, const char* bytes, std::size_t size,
                           std::size_t& count)
{
    DWORD written = 0;
    count = 0;
    OVERLAPPED place = at(offset);
    if (injected("write", testhooks::nameOf(file)) ||
        WriteFile(handleOf(file), bytes, static_cast<DWORD>(size), &written, &place) == 0) {
        return lastError("WriteFile");
    }
    count = written;
    return {};
}

Status detail::closeHandle(FileHandle file)
{
    forgetNewFile(handleOf(file));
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

// ---- Replacing a file ---------------------------------------------------------

namespace {

// The attributes a new file takes from the one it replaces; read-only is
// refused before it comes to this.
constexpr DWORD keptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What guards a file and is given to the one that replaces it.
constexpr SECURITY_INFORMATION guards = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// A file system without security (FAT) has nothing to keep.
bool noSecurityHere(DWORD error)
{
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

// The security descriptor of a file by name; empty with the error when it
// cannot be read.
// A security descriptor asked of the system by `ask(buffer, size, needed)`,
// grown to the size the system says it needs.
template <typename Ask>
std::vector<char> securityBy(Ask ask, DWORD& error)
{
    std::vector<char> descriptor(512);
    for (;;) {
        DWORD needed = 0;
        if (ask(descriptor.data(), static_cast<DWORD>(descriptor.size()), &needed) != 0) {
            error = 0;
            return descriptor;
        }
        error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) {
            return {};
        }
        descriptor.resize(needed);
    }
}

std::vector<char> securityOf(const char* path, DWORD& error)
{
    return securityBy([&](char* buffer, DWORD size, DWORD* needed) {
        return GetFileSecurityA(path, guards, buffer, size, needed);
    }, error);
}

std::vector<char> securityOf(HANDLE handle, DWORD& error)
{
    return securityBy([&](char* buffer, DWORD size, DWORD* needed) {
        return GetKernelObjectSecurity(handle, guards, buffer, size, needed);
    }, error);
}

PSID ownerIn(std::vector<char>& descriptor)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (descriptor.empty() ||
        GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) == 0) {
        return nullptr;
    }
    return owner;
}

bool runningUnderWine()
{
    const HMODULE system = GetModuleHandleA("ntdll.dll");
    return system != nullptr && GetProcAddress(system, "wine_get_version") != nullptr;
}

// True when both grant and deny alike: the same access list, protected
// from the folder's or not alike.
bool sameAccessList(std::vector<char>& one, std::vector<char>& other)
{
    BOOL present[2] = {FALSE, FALSE};
    BOOL defaulted = FALSE;
    PACL lists[2] = {nullptr, nullptr};
    SECURITY_DESCRIPTOR_CONTROL controls[2] = {0, 0};
    DWORD revision = 0;
    std::vector<char>* descriptors[2] = {&one, &other};
    for (int i = 0; i < 2; ++i) {
        if (descriptors[i]->empty() ||
            GetSecurityDescriptorDacl(descriptors[i]->data(), &present[i], &lists[i], &defaulted) ==
                0 ||
            GetSecurityDescriptorControl(descriptors[i]->data(), &controls[i], &revision) == 0) {
            return false;
        }
    }
    if (present[0] != present[1] || (lists[0] == nullptr) != (lists[1] == nullptr) ||
        (controls[0] & SE_DACL_PROTECTED) != (controls[1] & SE_DACL_PROTECTED)) {
        return false;
    }
    return lists[0] == nullptr ||
           (lists[0]->AclSize == lists[1]->AclSize &&
            std::memcmp(lists[0], lists[1], lists[0]->AclSize) == 0);
}

// True when a new file made by this process may be given `owner`: the
// user itself, or the owner the process gives what it makes.
bool mayOwn(PSID owner)
{
    HANDLE token = nullptr;
    if (owner == nullptr || OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
        return false;
    }
    bool may = false;
    for (const TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
        char buffer[512];
        DWORD length = 0;
        if (GetTokenInformation(token, which, buffer, sizeof buffer, &length) != 0) {
            const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                                                : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
            may = may || EqualSid(sid, owner) != 0;
        }
    }
    CloseHandle(token);
    return may;
}

// A final path as the ANSI calls take it: "\\?\C:\a" as "C:\a" (the prefix
// would only use up the path limit), "\\?\UNC\s\x" as "\\s\x". False when
// the ANSI code page cannot spell it.
bool ansiPath(std::wstring_view path, std::string& ansi)
{
    if (path.substr(0, 8) == LR"(\\?\UNC\)") {
        if (!narrowName(path.substr(8), ansi)) {
            return false;
        }
        ansi.insert(0, R"(\\)");
        return true;
    }
    if (path.substr(0, 4) == LR"(\\?\)" && path.size() >= 6 && path[5] == L':') {
        path.remove_prefix(4);
    }
    return narrowName(path, ansi);
}

// Whether every name of a new file beside `target` stays within the path
// limit.
bool newNameFits(const SystemName& target)
{
    SystemName longest{};
    return detail::longestTemporaryNameBeside(target, longest) && fitsPathLimit(longest.text);
}

}  // namespace

Status nameTooLong()
{
    return failure(nullptr, ERROR_FILENAME_EXCED_RANGE);
}

Status findReplaceTarget(std::string_view name, ReplaceTarget& target)
{
    target = ReplaceTarget{};
    target.path = systemName(name);
    if (!target.path.fits) {
        return failure(nullptr, ERROR_FILENAME_EXCED_RANGE);
    }
    if (!detail::deviceNameOf(name).empty()) {
        // A device answers to the name; nothing on the disk can replace it.
        target.exists = true;
        target.kind = deviceKind(name);
        return {};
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
        std::wstring final(sizeof target.path.text, L'\0');
        const DWORD length = injected("readlink", target.path.text)
                                 ? 0
                                 : GetFinalPathNameByHandleW(handle, final.data(),
                                                             static_cast<DWORD>(final.size()),
                                                             FILE_NAME_NORMALIZED);
        // A final path that passes the ANSI calls' limit would keep them
        // from a file that the name as given reaches.
        std::string ansi;
        if (length > 0 && length < final.size() && ansiPath({final.data(), length}, ansi) &&
            systemName(ansi).fits && fitsPathLimit(ansi)) {
            target.path = systemName(ansi);
            attributes = information.dwFileAttributes;
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            const DWORD failed = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
            CloseHandle(handle);
            return failure("GetFinalPathNameByHandle", failed);
        }
        // Otherwise the name as given reaches the file too (a folder whose
        // full name the code page cannot spell, or is too long for it).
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
    if (target.kind == FileKind::regular) {
        // What copyPermissions will meet: a descriptor this user may not
        // read cannot be given, and a new file is this user's own.
        DWORD refused = 0;
        std::vector<char> descriptor = securityOf(target.path.text, refused);
        if (refused == ERROR_ACCESS_DENIED || refused == ERROR_PRIVILEGE_NOT_HELD) {
            target.guardsCanBeKept = false;
        } else if (refused == 0) {
            target.ownerCanBeKept = mayOwn(ownerIn(descriptor));
        }
    }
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
    return newNameFits(target) &&
           detail::temporaryNameBeside(target,
                                       GetCurrentProcessId(), attempt,
                                       temporary);
}

Status createNewFile(const SystemName& temporary, const ReplaceTarget& old, File& file,
                     NewFileProblem& problem)
{
    problem = NewFileProblem::none;
    const DWORD attributes = old.exists ? old.permissions & keptAttributes : 0;
    // DELETE for the disposition and the rename, READ_CONTROL and WRITE_DAC
    // for the old file's security descriptor, reads for what a copy written
    // in parts reads back. Nobody else opens it meanwhile.
    const DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC;
    const Locked locked;
    if (newFile.ending) {
        return failure("CreateFile", ERROR_OPERATION_ABORTED);
    }
    const auto create = [&](DWORD extra) {
        return CreateFileA(temporary.text, access | extra, 0, nullptr, CREATE_NEW,
                           attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (!injected("open", temporary.text)) {
        // The right to give it the old file's owner, where a folder grants it.
        handle = create(old.exists ? WRITE_OWNER : 0);
        if (handle == INVALID_HANDLE_VALUE && old.exists && GetLastError() == ERROR_ACCESS_DENIED) {
            handle = create(0);
        }
        if (handle != INVALID_HANDLE_VALUE) {
            // Marked the moment it exists: the call right after its creation.
            newFile.handle = handle;
            newFile.goesAtClose = setGoesAtClose(handle, true);
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        problem = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                      ? NewFileProblem::nameTaken
                  : error == ERROR_ACCESS_DENIED ? NewFileProblem::noPermission
                  : error == ERROR_DISK_FULL     ? NewFileProblem::noRoom
                  : error == ERROR_FILENAME_EXCED_RANGE ? NewFileProblem::nameTooLong
                  : error == ERROR_PATH_NOT_FOUND       ? NewFileProblem::noFolder
                                                        : NewFileProblem::other;
        return failure("CreateFile", error);
    }
    testhooks::noteOpened(fileOf(handle), temporary.text);
    file = File{fileOf(handle)};
    return {};
}

NewFileProblem predictNewFileProblem(const ReplaceTarget& target)
{
    if (!newNameFits(target.path)) {
        return NewFileProblem::nameTooLong;
    }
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

Status copyPermissions(const File& file, const ReplaceTarget& old, Refused& refused)
{
    // The attributes were given at creation; the owner and the access list
    // go now, before a byte is written.
    refused = Refused{};
    if (!old.exists) {
        return {};
    }
    DWORD error = 0;
    std::vector<char> descriptor = securityOf(old.path.text, error);
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD) {
        refused.guards = true;
        return {};
    }
    if (error != 0) {
        return noSecurityHere(error) ? Status{} : failure("GetFileSecurity", error);
    }
    const HANDLE handle = handleOf(file.handle());
    DWORD ownError = 0;
    std::vector<char> own = securityOf(handle, ownError);
    const PSID oldOwner = ownerIn(descriptor);
    const PSID newOwner = ownerIn(own);
    if (oldOwner != nullptr && (newOwner == nullptr || EqualSid(oldOwner, newOwner) == 0) &&
        SetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor.data()) == 0) {
        refused.owner = true;
        return {};
    }
    // Given only where it differs from the one the folder gave it. Wine
    // keeps a file's rights as its Unix mode bits and turns a list given to
    // it into the group's bits as well as the user's, and the execute bits
    // (a private 0600 file would come out 0770): there the new file keeps
    // the bits Wine gives every new file, as the umask has them.
    if (!runningUnderWine() && !sameAccessList(descriptor, own) &&
        SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, descriptor.data()) == 0) {
        const DWORD failed = GetLastError();
        if (noSecurityHere(failed)) {
            return {};
        }
        if (failed == ERROR_ACCESS_DENIED || failed == ERROR_PRIVILEGE_NOT_HELD) {
            refused.guards = true;
            return {};
        }
        return failure("SetKernelObjectSecurity", failed);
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
    if (const Status status = moveTo(file, size); status.failed()) {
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

void startWriteback(const File& /*file*/) {}

Status flushFileData(const File& file)
{
    return flushFile(file);
}

Status flushFolderOf(const SystemName& /*name*/)
{
    return {};  // NTFS logs its renames
}

Status createExclusively(const SystemName& name, std::uint32_t /*mode*/, File& file)
{
    const HANDLE handle = injected("open", name.text)
                              ? INVALID_HANDLE_VALUE
                              : CreateFileA(name.text, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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

namespace {

// Windows 10 1709's, which older headers do not name.
constexpr auto renameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD replaceIfExists = 0x1;
constexpr DWORD posixSemantics = 0x2;

// Where the system knows no POSIX rename (before Windows 10 1709, FAT,
// Wine), the plain one; learnt once.
bool posixRenameUnknown = false;

// A rename of an open file to `target`, made ready before it is asked for,
// so that nothing stands between the delete mark's removal and the rename.
class RenameRequest {
public:
    RenameRequest(const std::wstring& target, bool replacing)
        : size_(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t)),
          // From new, which never hands back null: a vector's data() may be.
          buffer_(std::make_unique<char[]>(size_)),
          replacing_(replacing), target_(target)
    {
        const std::size_t bytes = target.size() * sizeof(wchar_t);
        auto* rename = info();
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(bytes);
        std::memcpy(rename->FileName, target.c_str(), bytes + sizeof(wchar_t));
    }

    ~RenameRequest()
    {
        if (folder_ != INVALID_HANDLE_VALUE) {
            CloseHandle(folder_);
        }
    }

    RenameRequest(const RenameRequest&) = delete;
    RenameRequest& operator=(const RenameRequest&) = delete;

    // Where the plain rename is the one, the target named within its
    // folder's handle, opened before the mark comes off: the system then
    // has no path to look up between the mark's removal and the rename
    // (under Wine that look-up is most of the rename's time). Without the
    // folder's handle, the rename by the full name.
    void prepareInFolder()
    {
        if (!posixRenameUnknown || folder_ != INVALID_HANDLE_VALUE) {
            return;
        }
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        setInformation_ = ntdll == nullptr ? nullptr
                                           : reinterpret_cast<SetInformation>(reinterpret_cast<void (*)()>(
                                                 GetProcAddress(ntdll, "NtSetInformationFile")));
        toError_ = ntdll == nullptr ? nullptr
                                    : reinterpret_cast<StatusToError>(reinterpret_cast<void (*)()>(
                                          GetProcAddress(ntdll, "RtlNtStatusToDosError")));
        const std::size_t slash = target_.find_last_of(L"\\/");
        const std::wstring folder =
            slash == std::wstring::npos ? std::wstring(L".") : target_.substr(0, slash + 1);
        const std::wstring last = slash == std::wstring::npos ? target_ : target_.substr(slash + 1);
        // A drive's own current folder ("C:name") is left to the full name.
        if (setInformation_ == nullptr || toError_ == nullptr || last.empty() ||
            last.find(L':') != std::wstring::npos || folder.back() == L':') {
            return;
        }
        folder_ = CreateFileW(folder.c_str(), FILE_TRAVERSE | FILE_ADD_FILE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (folder_ == INVALID_HANDLE_VALUE) {
            return;
        }
        const std::size_t bytes = last.size() * sizeof(wchar_t);
        inFolder_.assign(sizeof(FILE_RENAME_INFO) + bytes, 0);
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(inFolder_.data());
        rename->ReplaceIfExists = replacing_ ? TRUE : FALSE;
        rename->RootDirectory = folder_;
        rename->FileNameLength = static_cast<DWORD>(bytes);
        std::memcpy(rename->FileName, last.c_str(), bytes + sizeof(wchar_t));
    }

    // Renames the open file in one step: the file's own MoveFileEx with
    // MOVEFILE_REPLACE_EXISTING (without, where the target must be new: a
    // name that exists is refused), by handle, so that it is this file and
    // no other that takes the name. The POSIX rename first, where the
    // system has it: it replaces a target that a player holds open too.
    bool renameOver(HANDLE handle)
    {
        FILE_RENAME_INFO* rename = info();
        if (!posixRenameUnknown) {
            rename->Flags = (replacing_ ? replaceIfExists : 0) | posixSemantics;
            if (SetFileInformationByHandle(handle, renameInfoEx, rename,
                                           static_cast<DWORD>(size_)) != 0) {
                return true;
            }
            if (!unknownHere(GetLastError())) {
                return false;
            }
            posixRenameUnknown = true;
        }
        if (folder_ != INVALID_HANDLE_VALUE) {
            struct {
                // cppcheck-suppress unusedStructMember
                void* pointer;
                ULONG_PTR information;
            } done{};
            const long status = setInformation_(handle, &done, inFolder_.data(),
                                                static_cast<ULONG>(inFolder_.size()),
                                                fileRenameInformation);
            if (status >= 0) {
                return true;
            }
            SetLastError(toError_(status));
            return false;
        }
        rename->Flags = 0;
        rename->ReplaceIfExists = replacing_ ? TRUE : FALSE;
        return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                          static_cast<DWORD>(size_)) != 0;
    }

    // Learns, before the delete mark comes off, whether the system knows
    // the POSIX rename, so that a system without it (Wine) has no refused
    // call between the mark's removal and the rename: the file, still
    // marked, asked to take the name it has, without replacing anything.
    static void learnPosixRename(HANDLE handle, const std::wstring& own)
    {
        if (posixRenameUnknown) {
            return;
        }
        RenameRequest probe{own, false};
        FILE_RENAME_INFO* rename = probe.info();
        rename->Flags = posixSemantics;
        if (SetFileInformationByHandle(handle, renameInfoEx, rename,
                                       static_cast<DWORD>(probe.size_)) == 0 &&
            unknownHere(GetLastError())) {
            posixRenameUnknown = true;
        }
    }

private:
    static bool unknownHere(DWORD error)
    {
        return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
               error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
    }

    FILE_RENAME_INFO* info() { return reinterpret_cast<FILE_RENAME_INFO*>(buffer_.get()); }

    // The system's own call, which takes a name within a folder's handle.
    using SetInformation = long(WINAPI*)(HANDLE, void*, void*, ULONG, int);
    using StatusToError = ULONG(WINAPI*)(long);
    static constexpr int fileRenameInformation = 10;

    std::size_t size_;
    std::unique_ptr<char[]> buffer_;
    bool replacing_;
    std::wstring target_;
    HANDLE folder_ = INVALID_HANDLE_VALUE;
    std::vector<char> inFolder_;
    SetInformation setInformation_ = nullptr;
    StatusToError toError_ = nullptr;
};

// Closes the new file without the test build's hook: its close, the one
// that can fail, was made already.
void closeNewFile(File& file)
{
    const FileHandle released = file.release();
    forgetNewFile(handleOf(released));
    testhooks::noteClosed(released);
    CloseHandle(handleOf(released));
}

}  // namespace

Status putInPlace(File& file, const SystemName& temporary, const ReplaceTarget& target,
                  PutStep& failed)
{
    const HANDLE handle = handleOf(file.handle());
    // What a close can fail at is known before the rename, as it is where
    // the file is closed first: nothing has taken the target's place then.
    failed = PutStep::close;
    if (injected("close", testhooks::nameOf(file.handle()))) {
        const DWORD code = GetLastError();
        closeNewFile(file);
        return failure("CloseHandle", code);
    }
    failed = PutStep::rename;
    // A name that nobody had when the target was found is not taken from
    // somebody who made it since.
    RenameRequest request{wideName(target.path.text), target.exists};
    RenameRequest::learnPosixRename(handle, wideName(temporary.text));
    request.prepareInFolder();
    MomentaryRefusals refusals;
    for (;;) {
        DWORD error = 0;
        if (injected("rename", temporary.text)) {
            error = GetLastError();
        } else {
            const Locked locked;
            if (newFile.ending) {
                error = ERROR_OPERATION_ABORTED;
            } else {
                // Kept until the rename's moment: a mark left on it would
                // remove the file at its new name. Taken off and renamed on
                // the same handle, one call after the other, everything the
                // rename needs made ready before: a kill between the two
                // is all that can leave the new file behind.
                const bool marked = newFile.handle == handle && newFile.goesAtClose;
                if (marked && !setGoesAtClose(handle, false)) {
                    error = GetLastError();
                } else if (request.renameOver(handle)) {
                    newFile.handle = INVALID_HANDLE_VALUE;
                    newFile.goesAtClose = false;
                } else {
                    error = GetLastError();
                    if (marked) {
                        newFile.goesAtClose = setGoesAtClose(handle, true);
                    }
                }
            }
        }
        if (error == 0) {
            closeNewFile(file);
            return {};
        }
        if (!refusals.waitAfter(error)) {
            closeNewFile(file);
            return failure("SetFileInformationByHandle",
                           error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error);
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

std::atomic<bool> breakKeyCaught{false};
bool cleanupInstalled = false;

// Closing the console, logging off, shutting down, and a break key that
// ends the program (one the run does not catch; Wine's SIGINT among them):
// the new file is marked to go, and nothing is made or renamed any more
// before the program ends.
// Held while a file's old content is being written over.
std::atomic<bool> endingHeld{false};

BOOL WINAPI removeTemporary(DWORD event)
{
    const bool ends = !((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && breakKeyCaught);
    // The event's thread waits for the writes to be whole, for a bounded
    // time: the system ends a process that holds a closing console for
    // about five seconds anyway.
    for (int wait = 0; ends && endingHeld && wait < 400; ++wait) {
        Sleep(10);
    }
    if (ends) {
        const Locked locked;
        newFile.ending = true;
        if (newFile.handle != INVALID_HANDLE_VALUE && !newFile.goesAtClose) {
            newFile.goesAtClose = setGoesAtClose(newFile.handle, true);
        }
    }
    return FALSE;  // the next handler, or the system's, takes its usual course
}

}  // namespace

void markTemporary(const SystemName* name)
{
    // The file itself is marked to go at its creation; the name is not
    // needed to remove it.
    if (name != nullptr && !cleanupInstalled) {
        cleanupInstalled = true;
        SetConsoleCtrlHandler(removeTemporary, TRUE);
    }
}

void holdEndingSignals(bool hold)
{
    endingHeld = hold;
    if (hold && !cleanupInstalled) {
        cleanupInstalled = true;
        SetConsoleCtrlHandler(removeTemporary, TRUE);
    }
}

bool holdTemporaryMark(std::size_t& /*held*/)
{
    return false;  // the file carries its own mark: each is committed at once
}

void releaseTemporaryMark(std::size_t /*held*/) {}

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
    return static_cast<std::int64_t>(GetTickCount64()) + testhooks::countedMilliseconds();
}

void pauseBriefly()
{
    pauseFor(1);
}

void pauseFor(std::int64_t milliseconds)
{
    if (milliseconds <= 0 || testhooks::pauseCounted(milliseconds)) {
        return;
    }
    Sleep(static_cast<DWORD>(milliseconds));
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
