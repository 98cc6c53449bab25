// The platform layer on POSIX systems: files through open/read/write/close,
// the console through the controlling terminal, the clock from the real-time
// clock's local time of day, the break key as SIGINT.

#include "platform.h"

#include <cerrno>
#include <csignal>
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

int openRetrying(const char* path, int flags)
{
    int fd = -1;
    do {
        fd = ::open(path, flags, 0666);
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
        return step == FileStep::openForReading ? 53 : 76;
    case ENOTDIR:
        return 76;
    case EMFILE:
    case ENFILE:
        return 67;
    case EACCES:
    case EPERM:
    case EISDIR:   // a directory where the file should be
    case ETXTBSY:
        return 75;
    case EROFS:
        return 70;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return 61;
    case ENOMEDIUM:
        return 71;
    case EIO:
    case EMEDIUMTYPE:
        return 72;
    case ENXIO:
    case ENODEV:
        return 57;
    case ENOMEM:
        return 14;
    default:
        return 51;
    }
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

int openForWriting(std::string_view name, FileHandle& file)
{
    if (const int injected = testhooks::injectedError("open")) {
        return errorNumberFor(injected, FileStep::other);
    }
    SystemName target = systemName(name);
    if (!target.fits) {
        return errorNumberFor(ENAMETOOLONG, FileStep::other);
    }
    // An existing TONVALE.BAT is rewritten rather than shadowed by a new
    // tonvale.bat that the reader would never pick.
    struct stat status {};
    if (lstat(target.text, &status) != 0 && errno == ENOENT) {
        SystemName other{};
        if (findIgnoringCase(name, other)) {
            target = other;
        }
    }
    const int fd = openRetrying(target.text, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return errorNumberFor(errno, FileStep::other);
    }
    file = fd;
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
constexpr int cursorQueryMilliseconds = 100;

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

// Asks the terminal where the cursor stands. Returns the column (1-based);
// 1 when the program is not in the foreground (asking would stop it) or when
// no answer comes within about 100 ms.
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
    // TCSANOW, not TCSAFLUSH: keys typed ahead stay for whoever reads next.
    if (tcsetattr(tty, TCSANOW, &query) != 0) {
        return 1;
    }
    writeConsole(tty, "\x1b[6n");

    char answer[32] = {};
    std::size_t size = 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t deadline =
        now.tv_sec * 1000LL + now.tv_nsec / 1000000 + cursorQueryMilliseconds;
    while (size < sizeof answer) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left <= 0) {
            break;
        }
        pollfd waiting{tty, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left)) <= 0) {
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
    action.sa_flags = SA_RESTART;  // an interrupted call resumes, it never fails
    sigaction(SIGINT, &action, nullptr);

    // A run started in the background writes its banner rather than being
    // stopped for it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, nullptr);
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
