// The platform layer on POSIX systems: files through open/read/write/close,
// the console through the controlling terminal, the clock from the real-time
// clock's local time of day, the break key as SIGINT.

#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "errors.h"
#include "platform_shared.h"

namespace platform {

namespace {

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Looks for a name in the current directory that equals `name` when a-z are
// compared without case; of several, the first in byte order. Names with a
// directory part are not looked up.
bool findIgnoringCase(std::string_view name, SystemName& found)
{
    if (name.find('/') != std::string_view::npos) {
        return false;
    }
    DIR* directory = opendir(".");
    if (directory == nullptr) {
        return false;
    }
    bool any = false;
    while (const dirent* entry = readdir(directory)) {
        const std::string_view candidate = entry->d_name;
        if (sameIgnoringCase(candidate, name) &&
            (!any || std::strcmp(entry->d_name, found.text) < 0)) {
            found = systemName(candidate);
            any = found.fits;
        }
    }
    closedir(directory);
    return any;
}

int openRetrying(const char* path, int flags, mode_t mode = 0666)
{
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int errorNumberFor(int systemCode, FileStep step)
{
    switch (systemCode) {
    case ENOENT:
        // At an open for writing the file itself may be missing; only its
        // directory can be.
        return step == FileStep::openForReading ? ErrorNumber::fileNotFound
                                                : ErrorNumber::pathNotFound;
    case ENOTDIR:
        return ErrorNumber::pathNotFound;
    case EMFILE:
    case ENFILE:
        return ErrorNumber::tooManyFiles;
    case EACCES:
    case EPERM:
    case EISDIR:   // a directory where the file should be
    case ETXTBSY:
        return ErrorNumber::accessRefused;
    case EROFS:
        return ErrorNumber::writeProtected;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:    // a file-size limit: the disk is as full as it may get
        return ErrorNumber::diskFull;
    case ENOMEDIUM:
        return ErrorNumber::driveNotReady;
    case EIO:
    case EMEDIUMTYPE:
        return ErrorNumber::mediumFailed;
    case ENXIO:
    case ENODEV:
        return ErrorNumber::deviceFailed;
    case ENOMEM:
        return ErrorNumber::noMemory;
    default:
        return ErrorNumber::badFileMode;
    }
}

void prepareProcess()
{
    // A file opened while 0, 1 or 2 is closed would take that number, and a
    // report meant for standard error would land in it.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = openRetrying("/dev/null", O_RDWR | O_NOCTTY);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Console output is best effort, so a reader that went away is no reason
    // to die; a file-size limit makes the write fail and be reported.
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // A run started in the background writes its banner rather than being
    // stopped for it.
    sigaction(SIGTTOU, &ignore, nullptr);
}

int openForReading(std::string_view name, FileHandle& file)
{
    if (const int injected = testhooks::injectedError("open")) {
        return errorNumberFor(injected, FileStep::openForReading);
    }
    const SystemName exact = systemName(name);
    if (!exact.fits) {
        return errorNumberFor(ENAMETOOLONG, FileStep::openForReading);
    }
    int fd = openRetrying(exact.text, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        SystemName other{};
        if (findIgnoringCase(name, other)) {
            fd = openRetrying(other.text, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        } else {
            errno = ENOENT;
        }
    }
    if (fd < 0) {
        return errorNumberFor(errno, FileStep::openForReading);
    }
    file = fd;
    return 0;
}

// ---- Replacing a file ---------------------------------------------------------

namespace {

// The one replacement a program makes at a time.
struct Replacement {
    SystemName target;
    SystemName temporary;
    bool inPlace = false;
};
Replacement replacement{};

int rewriteInPlace(FileHandle& file)
{
    const int fd = openRetrying(replacement.target.text,
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return errorNumberFor(errno, FileStep::other);
    }
    replacement.inPlace = true;
    file = fd;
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
        return errorNumberFor(ENAMETOOLONG, FileStep::other);
    }
    // An existing TONVALE.BAT is replaced rather than shadowed by a new
    // tonvale.bat that the reader would never pick.
    struct stat link {};
    bool exists = lstat(replacement.target.text, &link) == 0;
    if (!exists && errno == ENOENT) {
        SystemName other{};
        if (findIgnoringCase(name, other)) {
            replacement.target = other;
            exists = lstat(replacement.target.text, &link) == 0;
        }
    }
    if (!exists && errno != ENOENT) {
        return errorNumberFor(errno, FileStep::other);
    }

    mode_t mode = 0666;  // a new file gets what the umask leaves
    bool keepMode = false;
    if (exists) {
        // The old file must be writable, as an in-place rewrite needs it to
        // be; nothing is written through this descriptor.
        const int check = openRetrying(replacement.target.text, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (check < 0) {
            return errorNumberFor(errno, FileStep::other);
        }
        struct stat status {};
        const bool known = fstat(check, &status) == 0;
        close(check);
        if (!known || !S_ISREG(status.st_mode)) {
            if (how == Replacing::always) {
                return ErrorNumber::accessRefused;
            }
            return rewriteInPlace(file);
        }
        // A file another run has just replaced may show no link at all;
        // only several links are a reason to stay in place.
        if (how == Replacing::orRewriteInPlace && (S_ISLNK(link.st_mode) || status.st_nlink > 1)) {
            return rewriteInPlace(file);
        }
        if (S_ISLNK(link.st_mode)) {
            char resolved[PATH_MAX];
            if (realpath(replacement.target.text, resolved) == nullptr) {
                return errorNumberFor(errno, FileStep::other);
            }
            replacement.target = systemName(resolved);
            if (!replacement.target.fits) {
                return errorNumberFor(ENAMETOOLONG, FileStep::other);
            }
        }
        mode = status.st_mode & 07777;
        keepMode = true;
    }

    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        // Hidden from listings by the leading dot.
        if (!temporaryNameBeside(replacement.target, "/", '.', static_cast<unsigned long>(getpid()),
                                 attempt, replacement.temporary)) {
            return errorNumberFor(ENAMETOOLONG, FileStep::other);
        }
        const int fd = openRetrying(replacement.temporary.text,
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                                    keepMode ? 0600 : mode);
        if (fd >= 0) {
            if (keepMode) {
                fchmod(fd, mode);
            }
            file = fd;
            return 0;
        }
        if (errno == EEXIST) {
            continue;  // left by a run that was killed, or in use right now
        }
        const bool noNewFile =
            errno == EACCES || errno == EPERM || errno == ENOSPC || errno == EDQUOT;
        if (noNewFile && how == Replacing::orRewriteInPlace) {
            return rewriteInPlace(file);
        }
        return errorNumberFor(errno, FileStep::other);
    }
    return errorNumberFor(EEXIST, FileStep::other);
}

int finishReplacement(FileHandle file)
{
    if (const int injected = testhooks::injectedError("close")) {
        abandonReplacement(file);
        return errorNumberFor(injected, FileStep::other);
    }
    const int fd = static_cast<int>(file);
    if (replacement.inPlace) {
        replacement = Replacement{};
        if (::close(fd) != 0 && errno != EINTR) {
            return errorNumberFor(errno, FileStep::other);
        }
        return 0;
    }
    int failure = 0;
    int synced = 0;
    do {
        synced = fsync(fd);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) {
        failure = errno;
    }
    // On Linux the descriptor is gone even when close is interrupted.
    if (::close(fd) != 0 && errno != EINTR && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && rename(replacement.temporary.text, replacement.target.text) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        unlink(replacement.temporary.text);
    }
    replacement = Replacement{};
    return failure == 0 ? 0 : errorNumberFor(failure, FileStep::other);
}

void abandonReplacement(FileHandle file)
{
    ::close(static_cast<int>(file));
    if (!replacement.inPlace) {
        unlink(replacement.temporary.text);
    }
    replacement = Replacement{};
}

namespace {

// stat() with the same look-up as an open for reading makes.
int statIgnoringCase(std::string_view name, struct stat& status)
{
    const SystemName path = systemName(name);
    if (!path.fits) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int result = stat(path.text, &status);
    if (result != 0 && errno == ENOENT) {
        SystemName other{};
        if (findIgnoringCase(name, other)) {
            result = stat(other.text, &status);
        } else {
            errno = ENOENT;
        }
    }
    return result;
}

}  // namespace

FileKind fileKind(std::string_view name)
{
    struct stat status {};
    if (statIgnoringCase(name, status) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? FileKind::absent : FileKind::unreachable;
    }
    if (S_ISREG(status.st_mode)) {
        return FileKind::regular;
    }
    return S_ISDIR(status.st_mode) ? FileKind::directory : FileKind::other;
}

bool sameFile(std::string_view first, std::string_view second)
{
    struct stat one {};
    struct stat other {};
    return statIgnoringCase(first, one) == 0 && statIgnoringCase(second, other) == 0 &&
           one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

int writeRefusal(std::string_view name)
{
    SystemName path = systemName(name);
    if (!path.fits) {
        return errorNumberFor(ENAMETOOLONG, FileStep::other);
    }
    if (access(path.text, F_OK) != 0 && errno == ENOENT) {
        SystemName other{};
        if (findIgnoringCase(name, other)) {
            path = other;
        }
    }
    if (faccessat(AT_FDCWD, path.text, W_OK, AT_EACCESS) != 0) {
        return errorNumberFor(errno, FileStep::other);
    }
    return 0;
}

char pathSeparator()
{
    return '/';
}

int enterFolder(std::string_view path)
{
    const SystemName folder = systemName(path);
    if (!folder.fits) {
        return errorNumberFor(ENAMETOOLONG, FileStep::openForReading);
    }
    if (chdir(folder.text) != 0) {
        return errorNumberFor(errno, FileStep::openForReading);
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
        const ssize_t count = ::read(static_cast<int>(file), buffer + got, size - got);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errorNumberFor(errno, FileStep::other);
        }
        if (count == 0) {
            break;
        }
        got += static_cast<std::size_t>(count);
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
        const ssize_t count = ::write(static_cast<int>(file), bytes + written, size - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errorNumberFor(errno, FileStep::other);
        }
        if (count == 0) {
            return errorNumberFor(ENOSPC, FileStep::other);
        }
        written += static_cast<std::size_t>(count);
    }
    return 0;
}

int closeFile(FileHandle file)
{
    if (const int injected = testhooks::injectedError("close")) {
        ::close(static_cast<int>(file));
        return errorNumberFor(injected, FileStep::other);
    }
    // On Linux the descriptor is gone even when close is interrupted, so
    // EINTR is not a failure and must not be retried.
    if (::close(static_cast<int>(file)) != 0 && errno != EINTR) {
        return errorNumberFor(errno, FileStep::other);
    }
    return 0;
}

// ---- Console ----------------------------------------------------------------

namespace {

constexpr int consoleNotOpened = -2;
int consoleFd = consoleNotOpened;
bool atLineStart = false;  // our own line end put the cursor in column 1

constexpr std::string_view lightGreyOnBlack = "\x1b[0;37;40m";
constexpr std::string_view defaultColours = "\x1b[0m";
constexpr std::string_view consoleLineEnd = "\r\n";
constexpr int cursorQueryMilliseconds = 250;  // room for a slow network link

// The controlling terminal, or -1 when the program has none.
int terminal()
{
    if (consoleFd == consoleNotOpened) {
        consoleFd = openRetrying("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    }
    return consoleFd;
}

// Where the text goes: the terminal, else standard error; never standard
// output, so redirecting it captures nothing.
int consoleOutput()
{
    const int tty = terminal();
    return tty >= 0 ? tty : STDERR_FILENO;
}

// Console output is best effort: nothing is left to tell about a failure.
void writeConsole(int fd, std::string_view text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

// The terminal's width in columns; 80 when it reports none.
int terminalWidth(int tty)
{
    winsize size{};
    if (ioctl(tty, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return 80;
    }
    return size.ws_col;
}

// Parses "ESC [ row ; col R" at the end of what the terminal sent. Returns
// the column, or 1 when the answer is not of that form.
int columnFromReport(const char* text, std::size_t size)
{
    std::size_t start = size;
    for (std::size_t i = 0; i + 1 < size; ++i) {
        if (text[i] == '\x1b' && text[i + 1] == '[') {
            start = i + 2;
        }
    }
    int row = 0;
    int column = 0;
    int* field = &row;
    for (std::size_t i = start; i < size; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9' && *field < 10000) {
            *field = *field * 10 + (c - '0');
        } else if (c == ';' && field == &row) {
            field = &column;
        } else if (c == 'R' && field == &column && column > 0) {
            return column;
        } else {
            return 1;
        }
    }
    return 1;
}

// While the terminal is set for the query, these signals first put it back
// and then take their usual effect: it is never left without echo.
constexpr int restoringSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
termios settingsToRestore{};
int terminalToRestore = -1;

void restoreTerminalAndResend(int signal)
{
    tcsetattr(terminalToRestore, TCSANOW, &settingsToRestore);
    // The handler was reset to the default on entry; the signal, blocked
    // while it runs, is delivered again as soon as it returns.
    static_cast<void>(raise(signal));
}

struct SavedSignals {
    struct sigaction actions[3];
    bool caught[3];
};

SavedSignals restoreTerminalOnSignals(int tty, const termios& saved)
{
    settingsToRestore = saved;
    terminalToRestore = tty;
    SavedSignals previous{};
    struct sigaction restoring {};
    restoring.sa_handler = restoreTerminalAndResend;
    sigemptyset(&restoring.sa_mask);
    restoring.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < 3; ++i) {
        sigaction(restoringSignals[i], nullptr, &previous.actions[i]);
        // A signal the caller ignores (nohup) stays ignored.
        previous.caught[i] = previous.actions[i].sa_handler != SIG_IGN;
        if (previous.caught[i]) {
            sigaction(restoringSignals[i], &restoring, nullptr);
        }
    }
    return previous;
}

void putSignalsBack(const SavedSignals& previous)
{
    for (std::size_t i = 0; i < 3; ++i) {
        if (previous.caught[i]) {
            sigaction(restoringSignals[i], &previous.actions[i], nullptr);
        }
    }
}

// Asks the terminal where the cursor stands. Returns the column (1-based);
// 1 when the program is not in the foreground (asking would stop it), when
// keys typed ahead wait in the input (the answer would be mixed with them,
// and reading it would take them away), or when no answer comes within
// about 250 ms. A key typed during those few milliseconds is read with the
// answer and lost; keys typed before the query stay for the shell.
int cursorColumn(int tty)
{
    if (tcgetpgrp(tty) != getpgrp()) {
        return 1;
    }
    termios saved{};
    if (tcgetattr(tty, &saved) != 0) {
        return 1;
    }
    termios query = saved;
    query.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // answer unseen, byte by byte
    query.c_cc[VMIN] = 0;
    query.c_cc[VTIME] = 0;
    const SavedSignals previous = restoreTerminalOnSignals(tty, saved);
    // TCSANOW, not TCSAFLUSH: a change of mode must not throw input away.
    if (tcsetattr(tty, TCSANOW, &query) != 0) {
        putSignalsBack(previous);
        return 1;
    }
    // Counted out of line mode, so that half a typed line counts too.
    int waiting = 0;
    if (ioctl(tty, FIONREAD, &waiting) != 0 || waiting > 0) {
        tcsetattr(tty, TCSANOW, &saved);
        putSignalsBack(previous);
        return 1;
    }
    writeConsole(tty, "\x1b[6n");

    char answer[32] = {};
    std::size_t size = 0;
    const std::int64_t deadline = steadyMilliseconds() + cursorQueryMilliseconds;
    while (size < sizeof answer) {
        const std::int64_t left = deadline - steadyMilliseconds();
        if (left <= 0) {
            break;
        }
        pollfd ready{tty, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) {
            continue;  // interrupted or timed out: the loop checks the time
        }
        const ssize_t count = ::read(tty, answer + size, 1);
        if (count == 1) {
            ++size;
            if (answer[size - 1] == 'R') {
                break;
            }
        }
    }
    tcsetattr(tty, TCSANOW, &saved);
    putSignalsBack(previous);
    return columnFromReport(answer, size);
}

}  // namespace

void showText(std::string_view text)
{
    const int tty = terminal();
    if (tty < 0) {
        writeConsole(STDERR_FILENO, text);
        atLineStart = false;
        return;
    }
    if (!atLineStart) {
        const auto width = static_cast<long>(terminalWidth(tty));
        const auto left = width - cursorColumn(tty) + 1;
        const auto length = static_cast<long>(text.size());
        if (length > left && length <= width) {
            writeConsole(tty, consoleLineEnd);
        }
    }
    writeConsole(tty, lightGreyOnBlack);
    writeConsole(tty, text);
    writeConsole(tty, defaultColours);
    atLineStart = false;
}

void showLineEnd()
{
    writeConsole(consoleOutput(), consoleLineEnd);
    atLineStart = true;
}

// ---- Clock ------------------------------------------------------------------

std::uint32_t clockTicks()
{
    std::uint32_t ticks = 0;
    if (testhooks::frozenTicks(ticks)) {
        return ticks;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    const std::int64_t seconds = local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    const std::int64_t microseconds = seconds * 1000000LL + now.tv_nsec / 1000;
    // Exact integers: 86,401 s of microseconds times 1,193,180 stays below 2^63.
    return static_cast<std::uint32_t>(microseconds * 1193180LL / (65536LL * 1000000LL));
}

std::int64_t steadyMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void pauseBriefly()
{
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
}

// ---- Break key --------------------------------------------------------------

namespace {

volatile std::sig_atomic_t breakRequested = 0;

void recordBreak(int /*signal*/)
{
    breakRequested = 1;
}

}  // namespace

void catchBreakKey()
{
    struct sigaction action {};
    action.sa_handler = recordBreak;
    sigemptyset(&action.sa_mask);
    // Reads and writes of files resume after the signal; calls that the
    // system never resumes (poll, sleeps, close) are retried or bounded by
    // hand where they are made.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

bool takeBreakRequest()
{
    if (breakRequested == 0) {
        return false;
    }
    breakRequested = 0;
    return true;
}

void discardTypedKeys()
{
    if (const int tty = terminal(); tty >= 0) {
        tcflush(tty, TCIFLUSH);
    }
}

// ---- Exit -------------------------------------------------------------------

void exitProgram()
{
    std::exit(0);
}

}  // namespace platform
