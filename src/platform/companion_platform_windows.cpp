// The companions' part of the platform layer on Windows: what lies at a
// name and a folder's names through the code pages, the processors, and
// other programs run in a job that ends with this one.

#include "platform/companion_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// ---- The system's words -----------------------------------------------------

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

// ---- The process ------------------------------------------------------------

std::size_t processorCount()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        std::size_t count = 0;
        for (; process != 0; process &= process - 1) {
            ++count;
        }
        return count;
    }
    return 1;
}

bool standardErrorIsTerminal()
{
    // Only a console has a mode; a pipe or a file has none.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// ---- Files ------------------------------------------------------------------

Status sizeOf(const File& file, std::uint64_t& size)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (!informationOf(handleOf(file.handle()), information)) {
        return lastError("GetFileInformationByHandle");
    }
    size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32U) | information.nFileSizeLow;
    return {};
}

Status factsOf(const File& file, FileFacts& facts)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (!informationOf(handleOf(file.handle()), information)) {
        return lastError("GetFileInformationByHandle");
    }
    facts.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32U) | information.nFileSizeLow;
    const std::uint64_t written =
        (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32U) |
        information.ftLastWriteTime.dwLowDateTime;
    facts.modified = static_cast<std::int64_t>(written);
    facts.ownerKnown = false;
    return {};
}

FileFacts processOwner()
{
    return {};
}

// ---- What lies at a name, and a folder's names ------------------------------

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
    // The device answers to its name before any file on the disk does.
    if (isDeviceName(name)) {
        kind = deviceKind(name);
        return {};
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

Status openListedPlainFile(std::string_view name, File& file, std::uint64_t& size,
                           FileIdentity& identity)
{
    // The listing here says nothing of devices and reparse points: the long
    // way tells every time.
    static_cast<void>(name);
    static_cast<void>(size);
    identity = FileIdentity{};
    file.closeQuietly();
    return {};
}

FileIdentity identityOf(std::string_view name)
{
    // sameFile answers by names here.
    static_cast<void>(name);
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

namespace {

// What keeps the ANSI calls from reaching a file by the name its folder
// gives in full (a name made on another system, or in another code page).
NameTrouble troubleOf(std::wstring_view wide, std::string& narrow)
{
    const bool spelled = narrowName(wide, narrow);
    if (std::any_of(wide.begin(), wide.end(), [](wchar_t c) {
            return c < 0x20 || std::wstring_view{L"<>:\"/\\|?*"}.find(c) != std::wstring_view::npos;
        })) {
        return NameTrouble::refusedCharacter;
    }
    if (!spelled) {
        return NameTrouble::notSpelled;
    }
    if (!wide.empty() && (wide.back() == L'.' || wide.back() == L' ')) {
        return NameTrouble::trailingDotOrBlank;
    }
    return isDeviceName(narrow) ? NameTrouble::device : NameTrouble::none;
}

}  // namespace

Status listFolderEntries(std::vector<FolderEntry>& entries)
{
    entries.clear();
    // The wide names, which the folder holds: the ANSI ones hide what they
    // cannot spell behind a ? or a best fit.
    WIN32_FIND_DATAW found{};
    const HANDLE search = injected("scan", ".") ? INVALID_HANDLE_VALUE : FindFirstFileW(L"*", &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? Status{} : failure("FindFirstFile", error);
    }
    DWORD error = 0;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") {
            FolderEntry entry;
            entry.trouble = troubleOf(name, entry.name);
            entries.push_back(std::move(entry));
        }
        if (injected("scan", ".") || FindNextFileW(search, &found) == 0) {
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

// ---- Path limits and code pages ---------------------------------------------

bool pathFits(std::string_view name)
{
    return fitsPathLimit(name);
}

CodePages codePages()
{
    return {AreFileApisANSI() != FALSE ? GetACP() : GetOEMCP(), GetOEMCP()};
}

bool cmdReadsOtherCharacters(std::string_view bytes)
{
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
        return false;
    }
    const CodePages pages = codePages();
    return pages.programs != pages.cmd &&
           charactersOf(bytes, pages.programs) != charactersOf(bytes, pages.cmd);
}

bool namesFileAsUtf8(std::string_view name)
{
    if (std::all_of(name.begin(), name.end(),
                    [](char byte) { return static_cast<unsigned char>(byte) < 0x80; }) ||
        fileCodePage() == CP_UTF8) {
        return false;
    }
    // Only bytes that are UTF-8 throughout, which text in a code page of
    // one byte a character seldom is.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                           static_cast<int>(name.size()), nullptr, 0);
    if (length <= 0) {
        return false;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                        wide.data(), length);
    return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- A copy's readers -------------------------------------------------------

bool theirsInSharedFolder(const ReplaceTarget& /*target*/)
{
    // Reparse points are followed as Windows follows them; a folder's
    // security tells who may make a file in it.
    return false;
}

Status narrowToSource(const File& /*copy*/, const File& /*source*/)
{
    // A new file takes its folder's inherited security, as cmd's copy
    // gives it.
    return {};
}

Status copyReaders(const File& /*copy*/, const File& /*source*/, bool& narrowed)
{
    // The Windows build converts no sound, so it makes no copy of one; a
    // copy's readers would be the source's security descriptor, through
    // its handle.
    narrowed = false;
    return failure("SetKernelObjectSecurity", ERROR_NOT_SUPPORTED);
}

Status setFilePosition(const File& file, std::uint64_t offset)
{
    return moveTo(file, offset);
}

// ---- Other programs -----------------------------------------------------------

bool findProgram(std::string_view name, std::string& path)
{
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) {
        return false;
    }
    // The current folder, which CreateProcess and cmd search first, is
    // never searched: a program put in a folder of sounds is nobody's.
    const DWORD needed = GetEnvironmentVariableA("PATH", nullptr, 0);
    if (needed == 0) {
        return false;
    }
    std::string search(needed, '\0');
    search.resize(GetEnvironmentVariableA("PATH", search.data(), needed));
    for (std::size_t start = 0; start <= search.size();) {
        const std::size_t end = std::min(search.find(';', start), search.size());
        std::string folder = search.substr(start, end - start);
        start = end + 1;
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        const bool rooted = (folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) ||
                            folder.starts_with("\\\\");
        if (!rooted) {
            continue;
        }
        std::string candidate = folder;
        if (candidate.back() != '\\' && candidate.back() != '/') {
            candidate += '\\';
        }
        candidate += name;
        candidate += ".exe";
        const DWORD attributes = GetFileAttributesA(candidate.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            path = std::move(candidate);
            return true;
        }
    }
    return false;
}

namespace {

constexpr std::size_t keptErrorBytes = 4096;
constexpr DWORD errorPipeBytes = 65536;

// One argument as the C runtime's parser (CommandLineToArgvW's rules) reads
// it back: quoted, a quote escaped, and the backslashes before a quote or
// the closing one doubled.
std::string quotedArgument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char byte : argument) {
        if (byte == '\\') {
            ++backslashes;
            continue;
        }
        if (byte == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += byte;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + '"';
}

// The job every child is put in: it goes when the last handle of it closes,
// which is when this process ends, however it ends.
HANDLE childJob()
{
    static HANDLE job = [] {
        HANDLE made = CreateJobObjectA(nullptr, nullptr);
        if (made != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return made;
    }();
    return job;
}

void keepErrors(const File& pipe, std::string& errors, bool wait)
{
    for (;;) {
        DWORD waiting = 0;
        if (!wait && (PeekNamedPipe(handleOf(pipe.handle()), nullptr, 0, nullptr, &waiting, nullptr) == 0 ||
                      waiting == 0)) {
            return;
        }
        char text[1024];
        DWORD got = 0;
        if (ReadFile(handleOf(pipe.handle()), text, sizeof text, &got, nullptr) == 0 || got == 0) {
            return;
        }
        if (errors.size() < keptErrorBytes) {
            errors.append(text, std::min<std::size_t>(got, keptErrorBytes - errors.size()));
        }
    }
}

}  // namespace

ChildProgram::~ChildProgram()
{
    endQuietly();
}

ChildProgram::ChildProgram(ChildProgram&& other) noexcept
    : process_(std::exchange(other.process_, -1)), output_(std::move(other.output_)),
      errorPipe_(std::move(other.errorPipe_)), errors_(std::move(other.errors_)),
      slot_(std::exchange(other.slot_, -1)), outputEnded_(other.outputEnded_)
{
}

ChildProgram& ChildProgram::operator=(ChildProgram&& other) noexcept
{
    if (this != &other) {
        endQuietly();
        process_ = std::exchange(other.process_, -1);
        output_ = std::move(other.output_);
        errorPipe_ = std::move(other.errorPipe_);
        errors_ = std::move(other.errors_);
        slot_ = std::exchange(other.slot_, -1);
        outputEnded_ = other.outputEnded_;
    }
    return *this;
}

bool ChildProgram::running() const
{
    return process_ != -1;
}

void ChildProgram::endQuietly()
{
    if (process_ != -1) {
        HANDLE process = handleOf(process_);
        TerminateProcess(process, 1);
        output_.closeQuietly();
        errorPipe_.closeQuietly();
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    }
    process_ = -1;
}

Status ChildProgram::start(const std::string& path, const std::vector<std::string>& arguments,
                           const File* input, ChildProgram& child)
{
    child = ChildProgram{};
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) {
            line += ' ';
        }
        line += quotedArgument(argument);
    }
    SECURITY_ATTRIBUTES inherited{};
    inherited.nLength = sizeof inherited;
    inherited.bInheritHandle = TRUE;
    HANDLE outputRead = nullptr;
    HANDLE outputWrite = nullptr;
    HANDLE errorRead = nullptr;
    HANDLE errorWrite = nullptr;
    if (CreatePipe(&outputRead, &outputWrite, &inherited, 0) == 0) {
        return lastError("CreatePipe");
    }
    File keptOutputRead{fileOf(outputRead)};
    File keptOutputWrite{fileOf(outputWrite)};
    if (CreatePipe(&errorRead, &errorWrite, &inherited, errorPipeBytes) == 0) {
        return lastError("CreatePipe");
    }
    File keptErrorRead{fileOf(errorRead)};
    File keptErrorWrite{fileOf(errorWrite)};
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE in = nullptr;
    File nullDevice;
    if (input != nullptr) {
        if (DuplicateHandle(GetCurrentProcess(), handleOf(input->handle()), GetCurrentProcess(), &in, 0, TRUE,
                            DUPLICATE_SAME_ACCESS) == 0) {
            return lastError("DuplicateHandle");
        }
    } else {
        in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                         nullptr);
        if (in == INVALID_HANDLE_VALUE) {
            return lastError("CreateFile");
        }
    }
    File keptInput{fileOf(in)};
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = outputWrite;
    startup.hStdError = errorWrite;
    PROCESS_INFORMATION made{};
    // Started suspended, to be in the job before it can start a child.
    if (CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                       nullptr, nullptr, &startup, &made) == 0) {
        return lastError("CreateProcess");
    }
    if (HANDLE job = childJob(); job != nullptr) {
        AssignProcessToJobObject(job, made.hProcess);
    }
    ResumeThread(made.hThread);
    CloseHandle(made.hThread);
    child.process_ = fileOf(made.hProcess);
    child.output_ = std::move(keptOutputRead);
    child.errorPipe_ = std::move(keptErrorRead);
    return {};
}

Status ChildProgram::read(unsigned char* buffer, std::size_t size, std::size_t& got)
{
    got = 0;
    if (outputEnded_ || size == 0) {
        return {};
    }
    keepErrors(errorPipe_, errors_, false);
    DWORD read = 0;
    if (ReadFile(handleOf(output_.handle()), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1U << 20U)),
                 &read, nullptr) == 0) {
        if (GetLastError() != ERROR_BROKEN_PIPE) {
            return lastError("ReadFile");
        }
        read = 0;
    }
    got = read;
    outputEnded_ = read == 0;
    return {};
}

Status ChildProgram::finish(ProgramEnd& end)
{
    end = ProgramEnd{};
    if (process_ == -1) {
        return {};
    }
    HANDLE process = handleOf(process_);
    if (!outputEnded_) {
        end.endedEarly = true;
        TerminateProcess(process, 1);
    }
    output_.closeQuietly();
    keepErrors(errorPipe_, errors_, true);
    errorPipe_.closeQuietly();
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    const BOOL told = GetExitCodeProcess(process, &code);
    CloseHandle(process);
    process_ = -1;
    if (told == 0) {
        return lastError("GetExitCodeProcess");
    }
    end.exited = true;
    end.code = static_cast<int>(code);
    return {};
}

}  // namespace platform
