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
#include "platform_shared.h"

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
        return ErrorNumber::badFileMode;
    }
}

void prepareProcess()
{
    // Windows gives a missing standard handle no number that a file could
    // take, and has no signals for a closed pipe or a size limit.
}

int openForReading(std::string_view name, FileHandle& file)
{
    if (const int injected = testhooks::injectedError("open")) {
        return errorNumberFor(injected, FileStep::openForReading);
    }
    const SystemName path = systemName(name);
    if (!path.fits) {
        return errorNumberFor(ERROR_FILENAME_EXCED_RANGE, FileStep::openForReading);
    }
    // Names already match without regard to case here. Others may go on
    // reading, writing and replacing the file while it is read.
    const HANDLE handle =
        CreateFileA(path.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return errorNumberFor(static_cast<int>(GetLastError()), FileStep::openForReading);
    }
    file = fileOf(handle);
    return 0;
}

// ---- Replacing a file ---------------------------------------------------------

namespace {

struct Replacement {
    SystemName target;
    SystemName temporary;
    bool inPlace = false;
};
Replacement replacement{};

int lastError()
{
    return errorNumberFor(static_cast<int>(GetLastError()), FileStep::other);
}

int rewriteInPlace(FileHandle& file)
{
    // CREATE_ALWAYS truncates an existing file under its own name and case,
    // and leaves it with no special attributes.
    const HANDLE handle = CreateFileA(replacement.target.text, GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return lastError();
    }
    replacement.inPlace = true;
    file = fileOf(handle);
    return 0;
}

}  // namespace

int beginReplacement(std::string_view name, Replacing how, FileHandle& file)
{
    if (const int injected = testhooks::injectedError("open")) {
        return errorNumberFor(injected, FileStep::other);
    }
    replacement = Replacement{};
    replacement.target = systemName(name);
    if (!replacement.target.fits) {
        return errorNumberFor(ERROR_FILENAME_EXCED_RANGE, FileStep::other);
    }
    const DWORD attributes = GetFileAttributesA(replacement.target.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            return errorNumberFor(static_cast<int>(error), FileStep::other);
        }
    } else {
        // The old file must be writable, as an in-place rewrite needs it to
        // be; nothing is written through this handle.
        const HANDLE check =
            CreateFileA(replacement.target.text, GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (check == INVALID_HANDLE_VALUE) {
            return lastError();
        }
        BY_HANDLE_FILE_INFORMATION information{};
        const bool known = GetFileInformationByHandle(check, &information) != 0;
        CloseHandle(check);
        const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (how == Replacing::orRewriteInPlace &&
            (!known || link || information.nNumberOfLinks > 1)) {
            return rewriteInPlace(file);
        }
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!temporaryNameBeside(replacement.target, "\\/", '~',
                                 static_cast<unsigned long>(GetCurrentProcessId()), attempt,
                                 replacement.temporary)) {
            return errorNumberFor(ERROR_FILENAME_EXCED_RANGE, FileStep::other);
        }
        const HANDLE handle = CreateFileA(replacement.temporary.text, GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file = fileOf(handle);
            return 0;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            continue;  // left by a run that was killed, or in use right now
        }
        if ((error == ERROR_ACCESS_DENIED || error == ERROR_DISK_FULL) &&
            how == Replacing::orRewriteInPlace) {
            return rewriteInPlace(file);
        }
        return errorNumberFor(static_cast<int>(error), FileStep::other);
    }
    return errorNumberFor(ERROR_FILE_EXISTS, FileStep::other);
}

int finishReplacement(FileHandle file)
{
    if (const int injected = testhooks::injectedError("close")) {
        abandonReplacement(file);
        return errorNumberFor(injected, FileStep::other);
    }
    const HANDLE handle = handleOf(file);
    if (replacement.inPlace) {
        replacement = Replacement{};
        return CloseHandle(handle) == 0 ? lastError() : 0;
    }
    int failure = 0;
    if (FlushFileBuffers(handle) == 0) {
        failure = lastError();
    }
    if (CloseHandle(handle) == 0 && failure == 0) {
        failure = lastError();
    }
    if (failure == 0 &&
        MoveFileExA(replacement.temporary.text, replacement.target.text,
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        failure = lastError();
    }
    if (failure != 0) {
        DeleteFileA(replacement.temporary.text);
    }
    replacement = Replacement{};
    return failure;
}

void abandonReplacement(FileHandle file)
{
    CloseHandle(handleOf(file));
    if (!replacement.inPlace) {
        DeleteFileA(replacement.temporary.text);
    }
    replacement = Replacement{};
}

FileKind fileKind(std::string_view name)
{
    const SystemName path = systemName(name);
    if (!path.fits) {
        return FileKind::unreachable;
    }
    const DWORD attributes = GetFileAttributesA(path.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? FileKind::absent
                   : FileKind::unreachable;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileKind::directory;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? FileKind::other : FileKind::regular;
}

namespace {

bool identityOf(const SystemName& path, BY_HANDLE_FILE_INFORMATION& information)
{
    const HANDLE handle =
        CreateFileA(path.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = GetFileInformationByHandle(handle, &information) != 0;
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

int writeRefusal(std::string_view name)
{
    const SystemName path = systemName(name);
    if (!path.fits) {
        return errorNumberFor(ERROR_FILENAME_EXCED_RANGE, FileStep::other);
    }
    const DWORD attributes = GetFileAttributesA(path.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return errorNumberFor(static_cast<int>(GetLastError()), FileStep::other);
    }
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return ErrorNumber::accessRefused;
    }
    return 0;
}

char pathSeparator()
{
    return '\\';
}

int enterFolder(std::string_view path)
{
    const SystemName folder = systemName(path);
    if (!folder.fits) {
        return errorNumberFor(ERROR_FILENAME_EXCED_RANGE, FileStep::openForReading);
    }
    if (SetCurrentDirectoryA(folder.text) == 0) {
        return errorNumberFor(static_cast<int>(GetLastError()), FileStep::openForReading);
    }
    return 0;
}

int readBlock(FileHandle file, unsigned char* buffer, std::size_t size, std::size_t& got)
{
    got = 0;
    // A pipe may hand out a block in pieces; only the end of the data makes
    // the block short.
    while (got < size) {
        if (const int injected = testhooks::injectedError("read")) {
            return errorNumberFor(injected, FileStep::other);
        }
        DWORD count = 0;
        if (ReadFile(handleOf(file), buffer + got, static_cast<DWORD>(size - got), &count,
                     nullptr) == 0) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
                break;
            }
            return errorNumberFor(static_cast<int>(error), FileStep::other);
        }
        if (count == 0) {
            break;
        }
        got += count;
    }
    return 0;
}

int writeAll(FileHandle file, const char* bytes, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        if (const int injected = testhooks::injectedError("write")) {
            return errorNumberFor(injected, FileStep::other);
        }
        DWORD count = 0;
        if (WriteFile(handleOf(file), bytes + written, static_cast<DWORD>(size - written), &count,
                      nullptr) == 0) {
            return errorNumberFor(static_cast<int>(GetLastError()), FileStep::other);
        }
        if (count == 0) {
            return errorNumberFor(ERROR_DISK_FULL, FileStep::other);
        }
        written += count;
    }
    return 0;
}

int closeFile(FileHandle file)
{
    if (const int injected = testhooks::injectedError("close")) {
        CloseHandle(handleOf(file));
        return errorNumberFor(injected, FileStep::other);
    }
    if (CloseHandle(handleOf(file)) == 0) {
        return errorNumberFor(static_cast<int>(GetLastError()), FileStep::other);
    }
    return 0;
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
    if (testhooks::frozenTicks(ticks)) {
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

// ---- Exit -------------------------------------------------------------------

void exitProgram()
{
    std::exit(0);
}

}  // namespace platform
