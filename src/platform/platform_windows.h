#pragma once
#if !defined(ROTATION_LAYER_PLATFORM)
#error "the Windows platform sources' own: the layers above include platform/platform.h or platform/companion_platform.h"
#endif
// What the two Windows sources of the platform layer share: handles, the
// system calls as every one is made, names through the code pages, and
// what a name stands for. Included by platform_windows.cpp and
// companion_platform_windows.cpp alone.

#include <cstdint>
#include <string>
#include <string_view>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "ascii.h"
#include "errors.h"
#include "platform/platform.h"
#include "platform/platform_common.h"

namespace platform::windows {

inline HANDLE handleOf(FileHandle file)
{
    // The handle is kept as the integer of the platform's interface.
    return reinterpret_cast<HANDLE>(file);  // NOLINT(performance-no-int-to-ptr)
}

inline FileHandle fileOf(HANDLE handle)
{
    return reinterpret_cast<FileHandle>(handle);
}

// What the call named `call` met, the system's code kept beside the
// run's number for it.
inline Status failure(const char* call, DWORD code, FileStep step = FileStep::other)
{
    Status status = statusFor(static_cast<int>(code), step);
    status.call = call;
    return status;
}

inline Status lastError(const char* call, FileStep step = FileStep::other)
{
    return failure(call, GetLastError(), step);
}

// ---- System calls -------------------------------------------------------------
// Each call the programs make, once, so that a test build can make it fail
// (the hook sets the last error).

// `file` is the path the call is made on, or nullptr; a handle's is the
// name it was opened under.
inline bool injected(const char* call, const char* file = nullptr)
{
    if (const int code = testhooks::injectedError(call, file); code != 0) {
        SetLastError(static_cast<DWORD>(code));
        return true;
    }
    return false;
}

inline DWORD attributesOf(const char* path)
{
    return injected("stat", path) ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path);
}

inline bool informationOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information)
{
    return !injected("stat", testhooks::nameOf(fileOf(handle))) &&
           GetFileInformationByHandle(handle, &information) != 0;
}

// Everyone may go on reading, writing and replacing a file we have open.
inline constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
inline HANDLE createFile(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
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

// The code page that the file interface's ANSI calls read names in.
inline UINT fileCodePage()
{
    return AreFileApisANSI() != FALSE ? CP_ACP : CP_OEMCP;
}

// The bytes as the code page reads them.
inline std::wstring charactersOf(std::string_view bytes, UINT page)
{
    const int length =
        MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0) {
        MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                            length);
    }
    return wide;
}

inline std::wstring wideName(std::string_view name)
{
    return charactersOf(name, fileCodePage());
}

// The name as the ANSI calls spell it; false when a character has no byte
// of its own there (a ? or a best fit stands for it, which names another
// file or none).
inline bool narrowName(std::wstring_view wide, std::string& narrow)
{
    narrow.clear();
    if (wide.empty()) {
        return true;
    }
    const UINT page = fileCodePage();
    // UTF-8 has a byte sequence for every character and knows no best fit.
    const bool utf8 = page == CP_UTF8 || (page == CP_ACP && GetACP() == CP_UTF8);
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL defaulted = FALSE;
    const int length = WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return false;
    }
    narrow.resize(static_cast<std::size_t>(length));
    WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()), narrow.data(),
                        length, nullptr, utf8 ? nullptr : &defaulted);
    return defaulted == FALSE && wideName(narrow) == wide;
}

inline FileKind deviceKind(std::string_view name)
{
    return ascii::equalIgnoringCase(detail::deviceNameOf(name), "nul") ? FileKind::nullDevice
                                                                        : FileKind::device;
}

// Whether `name`, resolved from the current directory, stays within the
// path limit of the ANSI calls.
inline bool fitsPathLimit(std::string_view name)
{
    // The limit of the ANSI calls (MAX_PATH, its NUL included), on the name
    // as given and written out in full as the system resolves it; cmd's copy
    // meets the same limit.
    const std::wstring wide = wideName(name);
    if (wide.empty() || wide.size() >= MAX_PATH) {
        return false;
    }
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    return needed != 0 && needed <= MAX_PATH;
}

// Moves to `offset` from the start of the file.
inline Status moveTo(const File& file, std::uint64_t offset)
{
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (injected("seek", testhooks::nameOf(file.handle())) ||
        SetFilePointerEx(handleOf(file.handle()), distance, nullptr, FILE_BEGIN) == 0) {
        return lastError("SetFilePointerEx");
    }
    return {};
}

}  // namespace platform::windows
