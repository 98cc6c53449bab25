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
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include "errors.h"
#include "platform_shared.h"

namespace platform {

namespace {

// The system's code behind the last error number handed out.
int lastCode = 0;

// The run's error number for `code`, remembering the code itself.
int failWith(int code, FileStep step = FileStep::other)
{
    lastCode = code;
    return errorNumberFor(code, step);
}

// ---- System calls -------------------------------------------------------------
// Each call the programs make, once: a test build can make it fail (the
// hook sets errno), and an interrupted call is made again, never reported.

bool injected(const char* call)
{
    if (const int code = testhooks::injectedError(call); code != 0) {
        errno = code;
        return true;
    }
    return false;
}

int openFile(const char* path, int flags, mode_t mode = 0666)
{
    int fd = -1;
    do {
        fd = injected("open") ? -1 : ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int statName(const char* path, struct stat& status)
{
    int result = -1;
    do {
        result = injected("stat") ? -1 : ::stat(path, &status);
    } while (result != 0 && errno == EINTR);
    return result;
}

int lstatName(const char* path, struct stat& status)
{
    int result = -1;
    do {
        result = injected("stat") ? -1 : ::lstat(path, &status);
    } while (result != 0 && errno == EINTR);
    return result;
}

int statFile(int fd, struct stat& status)
{
    int result = -1;
    do {
        result = injected("stat") ? -1 : ::fstat(fd, &status);
    } while (result != 0 && errno == EINTR);
    return result;
}

ssize_t readFile(int fd, void* buffer, std::size_t size)
{
    ssize_t count = -1;
    do {
        count = injected("read") ? -1 : ::read(fd, buffer, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

ssize_t writeFile(int fd, const void* bytes, std::size_t size)
{
    ssize_t count = -1;
    do {
        count = injected("write") ? -1 : ::write(fd, bytes, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

// On Linux the descriptor is gone even when close is interrupted, so EINTR
// is no failure and must not be retried.
int closeDescriptor(int fd)
{
    const int result = injected("close") ? (::close(fd), -1) : ::close(fd);
    return result != 0 && errno != EINTR ? -1 : 0;
}

int syncFile(int fd)
{
    int result = -1;
    do {
        result = injected("sync") ? -1 : ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

int changeMode(int fd, mode_t mode)
{
    int result = -1;
    do {
        result = injected("chmod") ? -1 : ::fchmod(fd, mode);
    } while (result != 0 && errno == EINTR);
    return result;
}

int changeOwner(int fd, uid_t owner, gid_t group)
{
    int result = -1;
    do {
        result = injected("chown") ? -1 : ::fchown(fd, owner, group);
    } while (result != 0 && errno == EINTR);
    return result;
}

int truncateFile(int fd, off_t size)
{
    int result = -1;
    do {
        result = injected("truncate") ? -1 : ::ftruncate(fd, size);
    } while (result != 0 && errno == EINTR);
    return result;
}

// posix_fallocate returns its error rather than setting errno.
int allocate(int fd, off_t size)
{
    int result = 0;
    do {
        result = injected("reserve") ? errno : ::posix_fallocate(fd, 0, size);
    } while (result == EINTR);
    return result;
}

off_t seekFile(int fd, off_t offset)
{
    off_t result = -1;
    do {
        result = injected("seek") ? -1 : ::lseek(fd, offset, SEEK_SET);
    } while (result < 0 && errno == EINTR);
    return result;
}

int renameFile(const char* from, const char* to)
{
    int result = -1;
    do {
        result = injected("rename") ? -1 : ::rename(from, to);
    } while (result != 0 && errno == EINTR);
    return result;
}

int unlinkName(const char* path)
{
    int result = -1;
    do {
        result = injected("unlink") ? -1 : ::unlink(path);
    } while (result != 0 && errno == EINTR);
    return result;
}

ssize_t readLink(const char* path, char* buffer, std::size_t size)
{
    ssize_t count = -1;
    do {
        count = injected("readlink") ? -1 : ::readlink(path, buffer, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

int changeDirectory(const char* path)
{
    int result = -1;
    do {
        result = injected("chdir") ? -1 : ::chdir(path);
    } while (result != 0 && errno == EINTR);
    return result;
}

DIR* openDirectory(const char* path)
{
    DIR* directory = nullptr;
    do {
        directory = injected("scan") ? nullptr : ::opendir(path);
    } while (directory == nullptr && errno == EINTR);
    return directory;
}

// The next entry, or nullptr at the end (errno 0) or after a failure.
const dirent* nextEntry(DIR* directory)
{
    for (;;) {
        errno = 0;
        const dirent* entry = injected("scan") ? nullptr : ::readdir(directory);
        if (entry != nullptr || errno != EINTR) {
            return entry;
        }
    }
}

// ---- Names without regard to case ---------------------------------------------

// Looks for a name in the current directory that equals `name` when a-z
// are compared without case; of several, the first in byte order. Names
// with a directory part are not looked up. Returns 0 with `found` set,
// ENOENT when no name matches, or the scan's own errno: a scan that fails
// is never taken for a name that is not there.
int findIgnoringCase(std::string_view name, SystemName& found)
{
    if (name.find('/') != std::string_view::npos) {
        return ENOENT;
    }
    DIR* directory = openDirectory(".");
    if (directory == nullptr) {
        return errno;
    }
    bool any = false;
    const dirent* entry = nullptr;
    while ((entry = nextEntry(directory)) != nullptr) {
        const std::string_view candidate = entry->d_name;
        if (sameIgnoringCase(candidate, name) &&
            (!any || std::strcmp(entry->d_name, found.text) < 0)) {
            found = systemName(candidate);
            any = found.fits;
        }
    }
    const int failure = errno;
    closedir(directory);
    if (failure != 0) {
        return failure;
    }
    return any ? 0 : ENOENT;
}

// The name that an open of `name` for reading takes: the exact one when
// something answers to it, else the one that matches without regard to
// case. Returns 0, or the errno that ends the look-up (ENOENT: no such
// name in any case, and `path` is the name as given).
int findName(std::string_view name, SystemName& path, struct stat& status)
{
    path = systemName(name);
    if (!path.fits) {
        return ENAMETOOLONG;
    }
    if (statName(path.text, status) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return errno;
    }
    SystemName other{};
    if (const int scan = findIgnoringCase(name, other); scan != 0) {
        return scan;
    }
    if (statName(other.text, status) != 0) {
        // A match that leads nowhere (a dangling link) is still the name.
        const int failure = errno;
        path = other;
        return failure;
    }
    path = other;
    return 0;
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

int lastSystemCode()
{
    return lastCode;
}

std::string_view systemErrorText(int code)
{
    return std::strerror(code);
}

namespace {
bool outputWasClosed = false;
}  // namespace

bool standardOutputWasClosed()
{
    return outputWasClosed;
}

void prepareProcess()
{
    // A file opened while 0, 1 or 2 is closed would take that number, and a
    // report meant for standard error would land in it.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            outputWasClosed = outputWasClosed || fd == STDOUT_FILENO;
            int null = -1;
            do {
                null = ::open("/dev/null", O_RDWR | O_NOCTTY);
            } while (null < 0 && errno == EINTR);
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
    const SystemName exact = systemName(name);
    if (!exact.fits) {
        return failWith(ENAMETOOLONG, FileStep::openForReading);
    }
    int fd = openFile(exact.text, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        SystemName other{};
        if (const int scan = findIgnoringCase(name, other); scan != 0) {
            return failWith(scan, FileStep::openForReading);
        }
        fd = openFile(other.text, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        return failWith(errno, FileStep::openForReading);
    }
    file = fd;
    return 0;
}

// ---- Replacing a file ---------------------------------------------------------

namespace {

// Whether this process may give a file of its own `owner` and `group`.
bool mayGiveOwner(uid_t owner, gid_t group)
{
    const uid_t self = geteuid();
    if (self == 0) {
        return true;
    }
    if (owner != self) {
        return false;
    }
    if (group == getegid()) {
        return true;
    }
    gid_t groups[NGROUPS_MAX];
    const int count = getgroups(NGROUPS_MAX, groups);
    return std::find(groups, groups + std::max(count, 0), group) != groups + std::max(count, 0);
}

// Follows `path` while it is a symbolic link, to the name of the file it
// leads to (which need not exist). Returns 0 or an errno.
int followLinks(SystemName& path)
{
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status {};
        if (lstatName(path.text, status) != 0) {
            return errno == ENOENT ? 0 : errno;
        }
        if (!S_ISLNK(status.st_mode)) {
            return 0;
        }
        char link[sizeof path.text];
        const ssize_t length = readLink(path.text, link, sizeof link);
        if (length < 0) {
            return errno;
        }
        if (length == 0) {
            return ENOENT;
        }
        const std::string_view to{link, static_cast<std::size_t>(length)};
        const std::string_view from = path.text;
        const std::size_t slash = from.find_last_of('/');
        // A relative link is relative to the directory that holds it.
        const std::string_view directory =
            to.front() == '/' || slash == std::string_view::npos ? std::string_view()
                                                                 : from.substr(0, slash + 1);
        if (directory.size() + to.size() >= sizeof path.text) {
            return ENAMETOOLONG;
        }
        char joined[sizeof path.text];
        directory.copy(joined, directory.size());
        to.copy(joined + directory.size(), to.size());
        joined[directory.size() + to.size()] = '\0';
        path = systemName(joined);
    }
    return ELOOP;
}

}  // namespace

int findReplaceTarget(std::string_view name, ReplaceTarget& target)
{
    target = ReplaceTarget{};
    struct stat status {};
    // An existing TONVALE.BAT is replaced rather than shadowed by a new
    // tonvale.bat that the reader would never pick.
    if (const int found = findName(name, target.path, status); found != 0 && found != ENOENT) {
        return failWith(found);
    }
    if (const int followed = followLinks(target.path); followed != 0) {
        return failWith(followed);
    }
    if (lstatName(target.path.text, status) != 0) {
        return errno == ENOENT ? 0 : failWith(errno);
    }
    target.exists = true;
    target.kind = S_ISREG(status.st_mode)   ? FileKind::regular
                  : S_ISDIR(status.st_mode) ? FileKind::directory
                                            : FileKind::other;
    // A file that another run has just replaced may show no link at all;
    // only several links are a reason to stay in place.
    target.severalLinks = status.st_nlink > 1;
    target.size = static_cast<std::uint64_t>(status.st_size);
    target.permissions = status.st_mode & 07777;
    target.owner = status.st_uid;
    target.group = status.st_gid;
    target.ownerKept = mayGiveOwner(status.st_uid, status.st_gid);
    return 0;
}

int openExistingForWriting(const SystemName& path, FileHandle& file)
{
    // O_NONBLOCK: a pipe without a reader refuses at once instead of
    // waiting for one; it is cleared again for the writes.
    const int fd = openFile(path.text, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return failWith(errno);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    file = fd;
    return 0;
}

bool temporaryNameFor(const SystemName& target, unsigned attempt, SystemName& temporary)
{
    // Hidden from listings by the leading dot.
    return temporaryNameBeside(target, "/", '.', static_cast<unsigned long>(getpid()), attempt,
                               temporary);
}

int createNewFile(const SystemName& temporary, const ReplaceTarget& old, FileHandle& file,
                  NewFileProblem& problem)
{
    problem = NewFileProblem::none;
    // Nobody else may open it before it has the old file's bits.
    const int fd = openFile(temporary.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                            old.exists ? 0600 : 0666);
    if (fd < 0) {
        const int failure = errno;
        problem = failure == EEXIST                      ? NewFileProblem::nameTaken
                  : failure == EACCES || failure == EPERM ? NewFileProblem::noPermission
                  : failure == ENOSPC || failure == EDQUOT ? NewFileProblem::noRoom
                                                           : NewFileProblem::other;
        return failWith(failure);
    }
    file = fd;
    return 0;
}

NewFileProblem predictNewFileProblem(const ReplaceTarget& target)
{
    const std::string_view path = target.path.text;
    const std::size_t slash = path.find_last_of('/');
    const SystemName folder =
        systemName(slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash + 1));
    if (faccessat(AT_FDCWD, folder.text, W_OK | X_OK, AT_EACCESS) != 0) {
        return errno == EACCES || errno == EPERM ? NewFileProblem::noPermission
                                                 : NewFileProblem::other;
    }
    struct statvfs space {};
    if (statvfs(folder.text, &space) == 0 && space.f_bavail == 0) {
        return NewFileProblem::noRoom;
    }
    return NewFileProblem::none;
}

int copyPermissions(FileHandle file, const ReplaceTarget& old, bool& ownerRefused)
{
    ownerRefused = false;
    const int fd = static_cast<int>(file);
    struct stat made {};
    if (statFile(fd, made) != 0) {
        return failWith(errno);
    }
    // The owner first: a change of owner may clear mode bits.
    if (made.st_uid != old.owner || made.st_gid != old.group) {
        if (changeOwner(fd, old.owner, old.group) != 0) {
            if (errno != EPERM) {
                return failWith(errno);
            }
            ownerRefused = true;
        }
    }
    // Set-ID bits would hand the run's rights to whoever runs the file.
    if (changeMode(fd, static_cast<mode_t>(old.permissions & ~static_cast<std::uint32_t>(S_ISUID | S_ISGID))) != 0) {
        return failWith(errno);
    }
    return 0;
}

int reserveRoom(FileHandle file, std::uint64_t size, bool& full)
{
    const int result = allocate(static_cast<int>(file), static_cast<off_t>(size));
    full = result == ENOSPC || result == EDQUOT;
    // A file system that cannot reserve room still takes the writes.
    if (result == 0 || result == EOPNOTSUPP || result == EINVAL) {
        return 0;
    }
    return failWith(result);
}

int setFilePosition(FileHandle file, std::uint64_t offset)
{
    if (seekFile(static_cast<int>(file), static_cast<off_t>(offset)) < 0) {
        return failWith(errno);
    }
    return 0;
}

int cutFile(FileHandle file, std::uint64_t size)
{
    if (truncateFile(static_cast<int>(file), static_cast<off_t>(size)) != 0) {
        return failWith(errno);
    }
    return 0;
}

int flushFile(FileHandle file)
{
    if (syncFile(static_cast<int>(file)) != 0) {
        return failWith(errno);
    }
    return 0;
}

int putInPlace(const SystemName& temporary, const ReplaceTarget& target)
{
    if (renameFile(temporary.text, target.path.text) != 0) {
        return failWith(errno);
    }
    return 0;
}

void removeFile(const SystemName& name)
{
    static_cast<void>(unlinkName(name.text));
}

namespace {

// The temporary file that a signal ending the program removes first, as
// git's tempfile does: clean up, then take the signal's usual effect.
char temporaryToRemove[sizeof SystemName::text];
volatile std::sig_atomic_t temporaryMarked = 0;
bool cleanupInstalled = false;
constexpr int endingSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

void removeTemporaryAndResend(int signal)
{
    if (temporaryMarked != 0) {
        ::unlink(temporaryToRemove);
    }
    // The handler was reset to the default on entry; the signal, blocked
    // while it runs, is delivered again as soon as it returns.
    static_cast<void>(raise(signal));
}

void installCleanup()
{
    struct sigaction cleanup {};
    cleanup.sa_handler = removeTemporaryAndResend;
    sigemptyset(&cleanup.sa_mask);
    cleanup.sa_flags = SA_RESETHAND;
    for (const int signal : endingSignals) {
        struct sigaction current {};
        sigaction(signal, nullptr, &current);
        // Only where the signal ends the program: an ignored one (nohup)
        // stays ignored, and a caught one (the break key) ends nothing.
        if (current.sa_handler == SIG_DFL) {
            sigaction(signal, &cleanup, nullptr);
        }
    }
}

}  // namespace

void markTemporary(const SystemName* name)
{
    temporaryMarked = 0;
    if (name == nullptr) {
        return;
    }
    std::memcpy(temporaryToRemove, name->text, std::strlen(name->text) + 1);
    if (!cleanupInstalled) {
        cleanupInstalled = true;
        installCleanup();
    }
    temporaryMarked = 1;
}

namespace {

// stat() with the same look-up as an open for reading makes.
int statIgnoringCase(std::string_view name, struct stat& status)
{
    SystemName path{};
    const int found = findName(name, path, status);
    errno = found;
    return found == 0 ? 0 : -1;
}

}  // namespace

FileKind fileKind(std::string_view name)
{
    struct stat status {};
    if (statIgnoringCase(name, status) != 0) {
        return errno == ENOENT ? FileKind::absent : FileKind::unreachable;
    }
    if (S_ISREG(status.st_mode)) {
        return FileKind::regular;
    }
    if (S_ISDIR(status.st_mode)) {
        return FileKind::directory;
    }
    if (S_ISFIFO(status.st_mode)) {
        return FileKind::pipe;
    }
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        struct stat null {};
        const bool isNull = S_ISCHR(status.st_mode) && statName("/dev/null", null) == 0 &&
                            null.st_rdev == status.st_rdev;
        return isNull ? FileKind::nullDevice : FileKind::device;
    }
    return FileKind::other;
}

int readRefusal(std::string_view name)
{
    SystemName path{};
    struct stat status {};
    if (const int found = findName(name, path, status); found != 0) {
        return failWith(found, FileStep::openForReading);
    }
    if (faccessat(AT_FDCWD, path.text, R_OK, AT_EACCESS) != 0) {
        return failWith(errno, FileStep::openForReading);
    }
    return 0;
}

int listFolder(std::vector<std::string>& names)
{
    names.clear();
    DIR* directory = openDirectory(".");
    if (directory == nullptr) {
        return failWith(errno);
    }
    const dirent* entry = nullptr;
    while ((entry = nextEntry(directory)) != nullptr) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    const int failure = errno;
    closedir(directory);
    return failure != 0 ? failWith(failure) : 0;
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
    SystemName path{};
    struct stat status {};
    if (const int found = findName(name, path, status); found != 0 && found != ENOENT) {
        return failWith(found);
    }
    if (faccessat(AT_FDCWD, path.text, W_OK, AT_EACCESS) != 0) {
        return failWith(errno);
    }
    return 0;
}

bool sameName(std::string_view first, std::string_view second)
{
    return sameIgnoringCase(first, second);
}

char pathSeparator()
{
    return '/';
}

int enterFolder(std::string_view path)
{
    const SystemName folder = systemName(path);
    if (!folder.fits) {
        return failWith(ENAMETOOLONG, FileStep::openForReading);
    }
    if (changeDirectory(folder.text) != 0) {
        return failWith(errno, FileStep::openForReading);
    }
    return 0;
}

int readBlock(FileHandle file, unsigned char* buffer, std::size_t size, std::size_t& got)
{
    got = 0;
    // A pipe may hand out a block in pieces; only the end of the data makes
    // the block short.
    while (got < size) {
        const ssize_t count = readFile(static_cast<int>(file), buffer + got, size - got);
        if (count < 0) {
            return failWith(errno);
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
        const ssize_t count = writeFile(static_cast<int>(file), bytes + written, size - written);
        if (count < 0) {
            return failWith(errno);
        }
        if (count == 0) {
            return failWith(ENOSPC);
        }
        written += static_cast<std::size_t>(count);
    }
    return 0;
}

int closeFile(FileHandle file)
{
    if (closeDescriptor(static_cast<int>(file)) != 0) {
        return failWith(errno);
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
        // Not through openFile: the console is no file step, and a test's
        // count of opens leaves it out.
        do {
            consoleFd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        } while (consoleFd < 0 && errno == EINTR);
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
    const std::int64_t deadline =
        steadyMilliseconds() + testhooks::queryMilliseconds(cursorQueryMilliseconds);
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

// A terminal that understands no escape sequences (an editor's shell
// buffer) says so by TERM=dumb: colours and the cursor query would show
// there as garbage, and the query would wait for an answer that never comes.
bool dumbTerminal()
{
    const char* type = std::getenv("TERM");
    return type != nullptr && std::strcmp(type, "dumb") == 0;
}

}  // namespace

void showText(std::string_view text)
{
    const int tty = terminal();
    if (tty < 0 || dumbTerminal()) {
        writeConsole(tty < 0 ? STDERR_FILENO : tty, text);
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
