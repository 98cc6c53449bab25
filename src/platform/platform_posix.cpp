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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include "ascii.h"
#include "errors.h"
#include "platform_common.h"

namespace platform {

namespace {

// ---- System calls -------------------------------------------------------------

// Every call the programs make goes through here, once: a test build can
// make it fail (the hook sets errno), told by its kind and the file it is
// made on, and an interrupted call is made again, never reported. `failed`
// is the value the call fails with.
template <typename Result, typename Call>
Result systemCall(const char* name, const char* file, Result failed, Call call)
{
    for (;;) {
        Result result = failed;
        if (const int code = testhooks::injectedError(name, file); code != 0) {
            errno = code;
        } else {
            result = call();
        }
        if (result != failed || errno != EINTR) {
            return result;
        }
    }
}

// What the call named `call` met, the system's code kept beside the
// run's number for it.
Status failure(const char* call, int code = errno, FileStep step = FileStep::other)
{
    Status status = statusFor(code, step);
    status.call = call;
    return status;
}

// What a chain of calls met: code 0 when every one succeeded, else the
// errno and the call that met it.
struct Met {
    int code = 0;
    const char* call = nullptr;
};

Status failure(const Met& met, FileStep step = FileStep::other)
{
    return failure(met.call, met.code, step);
}

// The name a descriptor was opened under, for the test build's hook.
const char* fileOf(int fd)
{
    return testhooks::nameOf(fd);
}

int openFile(const char* path, int flags, mode_t mode = 0666)
{
    const int fd = systemCall("open", path, -1, [&] { return ::open(path, flags, mode); });
    if (fd >= 0) {
        testhooks::noteOpened(fd, path);
    }
    return fd;
}

int statName(const char* path, struct stat& status)
{
    return systemCall("stat", path, -1, [&] { return ::stat(path, &status); });
}

int lstatName(const char* path, struct stat& status)
{
    return systemCall("stat", path, -1, [&] { return ::lstat(path, &status); });
}

int statFile(int fd, struct stat& status)
{
    return systemCall("stat", fileOf(fd), -1, [&] { return ::fstat(fd, &status); });
}

int accessName(const char* path, int mode)
{
    return systemCall("access", path, -1, [&] { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); });
}

DIR* openDirectory(const char* path)
{
    return systemCall("scan", path, static_cast<DIR*>(nullptr), [&] { return ::opendir(path); });
}

// The next entry, or nullptr at the end (errno 0) or after a failure.
const dirent* nextEntry(DIR* directory)
{
    return systemCall("scan", nullptr, static_cast<const dirent*>(nullptr), [&] {
        errno = 0;
        return static_cast<const dirent*>(::readdir(directory));
    });
}

// ---- Names without regard to case ---------------------------------------------

// Looks for a name in the current directory that equals `name` when a-z
// are compared without case; of several, the first in byte order. Names
// with a directory part are not looked up. Returns 0 with `found` set,
// ENOENT when no name matches, or the scan's own errno: a scan that fails
// is never taken for a name that is not there.
Met findIgnoringCase(std::string_view name, SystemName& found)
{
    if (name.find('/') != std::string_view::npos) {
        return {ENOENT, "opendir"};
    }
    DIR* directory = openDirectory(".");
    if (directory == nullptr) {
        return {errno, "opendir"};
    }
    bool any = false;
    const dirent* entry = nullptr;
    while ((entry = nextEntry(directory)) != nullptr) {
        const std::string_view candidate = entry->d_name;
        if (ascii::equalIgnoringCase(candidate, name) &&
            (!any || std::strcmp(entry->d_name, found.text) < 0)) {
            found = systemName(candidate);
            any = found.fits;
        }
    }
    const int scanError = errno;
    closedir(directory);
    if (scanError != 0) {
        return {scanError, "readdir"};
    }
    return any ? Met{} : Met{ENOENT, "opendir"};
}

// The name that an open of `name` for reading takes: the exact one when
// something answers to it, else the one that matches without regard to
// case. Returns code 0, or what ends the look-up (ENOENT: no such name in
// any case, and `path` is the name as given).
Met findName(std::string_view name, SystemName& path, struct stat& status)
{
    path = systemName(name);
    if (!path.fits) {
        return {ENAMETOOLONG, nullptr};
    }
    if (statName(path.text, status) == 0) {
        return {};
    }
    if (errno != ENOENT) {
        return {errno, "stat"};
    }
    SystemName other{};
    if (const Met scan = findIgnoringCase(name, other); scan.code != 0) {
        return scan;
    }
    path = other;
    if (statName(other.text, status) != 0) {
        // A match that leads nowhere (a dangling link) is still the name.
        return {errno, "stat"};
    }
    return {};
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
        return ErrorNumber::otherFailure;
    }
}

std::string systemErrorText(int code)
{
    return std::strerror(code);
}

// ---- The process --------------------------------------------------------------

void prepareProcess()
{
    // A file opened while 0, 1 or 2 is closed would take that number, and a
    // report meant for standard error would land in it.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (fd == STDOUT_FILENO) {
                detail::noteStandardOutputClosed();
            }
            const int null = systemCall("null", "/dev/null", -1, [] { return ::open("/dev/null", O_RDWR | O_NOCTTY); });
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

FileHandle detail::standardOutput()
{
    return STDOUT_FILENO;
}

FileHandle detail::standardError()
{
    return STDERR_FILENO;
}

// ---- Files ----------------------------------------------------------------

Status openForReading(std::string_view name, File& file)
{
    const SystemName exact = systemName(name);
    if (!exact.fits) {
        return failure(nullptr, ENAMETOOLONG, FileStep::openForReading);
    }
    int fd = openFile(exact.text, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        SystemName other{};
        if (const Met scan = findIgnoringCase(name, other); scan.code != 0) {
            // No name in another case: the open's own failure.
            return failure(scan.code == ENOENT ? "open" : scan.call, scan.code,
                           FileStep::openForReading);
        }
        fd = openFile(other.text, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        return failure("open", errno, FileStep::openForReading);
    }
    file = File{fd};
    return {};
}

Status detail::readOnce(FileHandle file, unsigned char* buffer, std::size_t size,
                        std::size_t& count)
{
    const ssize_t got = systemCall("read", fileOf(static_cast<int>(file)), static_cast<ssize_t>(-1), [&] {
        return ::read(static_cast<int>(file), buffer, size);
    });
    if (got < 0) {
        count = 0;
        return failure("read");
    }
    count = static_cast<std::size_t>(got);
    return {};
}

Status detail::writeOnce(FileHandle file, const char* bytes, std::size_t size, std::size_t& count)
{
    const ssize_t written = systemCall("write", fileOf(static_cast<int>(file)), static_cast<ssize_t>(-1), [&] {
        return ::write(static_cast<int>(file), bytes, size);
    });
    if (written < 0) {
        count = 0;
        return failure("write");
    }
    count = static_cast<std::size_t>(written);
    return {};
}

Status detail::closeHandle(FileHandle file)
{
    // On Linux the descriptor is gone even when close is interrupted, so
    // EINTR is no failure, and the call must not be made again.
    const int fd = static_cast<int>(file);
    const int code = testhooks::injectedError("close", fileOf(fd));
    testhooks::noteClosed(fd);
    const int result = ::close(fd);
    if (code != 0) {
        errno = code;
    }
    if ((result != 0 || code != 0) && errno != EINTR) {
        return failure("close");
    }
    return {};
}

Status sizeOf(const File& file, std::uint64_t& size)
{
    struct stat status {};
    if (statFile(static_cast<int>(file.handle()), status) != 0) {
        return failure("fstat");
    }
    size = static_cast<std::uint64_t>(status.st_size);
    return {};
}

namespace {

// What `status` shows, or what `result` (what the look-up met) says of it.
Status kindOf(const Met& result, const struct stat& status, FileKind& kind)
{
    kind = FileKind::absent;
    if (result.code == ENOENT) {
        return {};
    }
    if (result.code == ENOTDIR) {
        kind = FileKind::unreachable;
        return {};
    }
    if (result.code != 0) {
        kind = FileKind::unreachable;
        return failure(result, FileStep::openForReading);
    }
    if (S_ISREG(status.st_mode)) {
        kind = FileKind::regular;
    } else if (S_ISDIR(status.st_mode)) {
        kind = FileKind::directory;
    } else if (S_ISFIFO(status.st_mode)) {
        kind = FileKind::pipe;
    } else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        struct stat null {};
        if (S_ISCHR(status.st_mode) && statName("/dev/null", null) != 0) {
            return failure("stat");
        }
        kind = S_ISCHR(status.st_mode) && null.st_rdev == status.st_rdev ? FileKind::nullDevice
                                                                         : FileKind::device;
    } else {
        kind = FileKind::other;
    }
    return {};
}

}  // namespace

Status lookUp(std::string_view name, FileKind& kind, std::string* found)
{
    SystemName path{};
    struct stat status {};
    const Met result = findName(name, path, status);
    if (found != nullptr) {
        *found = path.fits ? std::string{path.text} : std::string{name};
    }
    return kindOf(result, status, kind);
}

Status lookUpExactly(std::string_view name, FileKind& kind)
{
    const SystemName path = systemName(name);
    struct stat status {};
    const Met result = !path.fits                          ? Met{ENAMETOOLONG, nullptr}
                       : statName(path.text, status) == 0 ? Met{}
                                                          : Met{errno, "stat"};
    return kindOf(result, status, kind);
}


Status mayRead(std::string_view name)
{
    SystemName path{};
    struct stat status {};
    if (const Met found = findName(name, path, status); found.code != 0) {
        return failure(found, FileStep::openForReading);
    }
    if (accessName(path.text, R_OK) != 0) {
        return failure("faccessat", errno, FileStep::openForReading);
    }
    return {};
}

Status listFolder(std::vector<std::string>& names)
{
    names.clear();
    DIR* directory = openDirectory(".");
    if (directory == nullptr) {
        return failure("opendir");
    }
    const dirent* entry = nullptr;
    while ((entry = nextEntry(directory)) != nullptr) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    const int scanError = errno;
    closedir(directory);
    return scanError != 0 ? failure("readdir", scanError) : Status{};
}

bool sameFile(std::string_view first, std::string_view second)
{
    SystemName path{};
    struct stat one {};
    struct stat other {};
    return findName(first, path, one).code == 0 && findName(second, path, other).code == 0 &&
           one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

Status enterFolder(std::string_view path)
{
    const SystemName folder = systemName(path);
    if (!folder.fits) {
        return failure(nullptr, ENAMETOOLONG, FileStep::openForReading);
    }
    if (systemCall("chdir", folder.text, -1, [&] { return ::chdir(folder.text); }) != 0) {
        return failure("chdir", errno, FileStep::openForReading);
    }
    return {};
}

// ---- Replacing a file ---------------------------------------------------------

namespace {

// As the kernel does: a chain of this many links is followed, one more is
// a loop.
constexpr int linkLimit = 40;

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
// leads to (which need not exist). Returns code 0, or what it met.
Met followLinks(SystemName& path)
{
    for (int followed = 0;; ++followed) {
        struct stat status {};
        if (lstatName(path.text, status) != 0) {
            return errno == ENOENT ? Met{} : Met{errno, "lstat"};
        }
        if (!S_ISLNK(status.st_mode)) {
            return {};
        }
        if (followed == linkLimit) {
            return {ELOOP, "readlink"};
        }
        char link[sizeof path.text];
        const ssize_t length = systemCall("readlink", path.text, static_cast<ssize_t>(-1), [&] {
            return ::readlink(path.text, link, sizeof link);
        });
        if (length < 0) {
            return {errno, "readlink"};
        }
        if (length == 0) {
            return {ENOENT, "readlink"};
        }
        const std::string_view to{link, static_cast<std::size_t>(length)};
        // A relative link is relative to the directory that holds it.
        const std::string_view directory =
            to.front() == '/' ? std::string_view() : detail::folderPart(path.text);
        if (directory.size() + to.size() >= sizeof path.text) {
            return {ENAMETOOLONG, nullptr};
        }
        char joined[sizeof path.text];
        directory.copy(joined, directory.size());
        to.copy(joined + directory.size(), to.size());
        joined[directory.size() + to.size()] = '\0';
        path = systemName(joined);
    }
}

// ---- Extended attributes: what guards a file beyond its mode bits ------------

constexpr std::string_view accessListName = "system.posix_acl_access";

// Names and values of extended attributes: at most 64 KiB each, as Linux
// allows. Static, since a run keeps off the heap and the stack small.
char attributeNames[65536];
char oldValue[65536];
char newValue[65536];

// Lists the attributes of `path` into attributeNames. Returns the length
// (0 where the file system keeps none), or -1 with errno set.
ssize_t listAttributes(const char* path)
{
    const ssize_t length = systemCall("xattr", path, static_cast<ssize_t>(-1), [&] {
        return ::llistxattr(path, attributeNames, sizeof attributeNames);
    });
    if (length < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
        return 0;
    }
    return length;
}

// Whether a new file made by this process could be given `name` as the
// old file has it. Access lists and user attributes are the owner's to
// set; a security label is given at creation and copied when it differs;
// the rest (trusted attributes, file capabilities) root's alone.
bool mayKeepAttribute(std::string_view name, bool ownerKept)
{
    if (name.substr(0, 17) == "system.posix_acl_" || name.substr(0, 5) == "user.") {
        return ownerKept;
    }
    if (name == "security.selinux") {
        return true;
    }
    return geteuid() == 0;
}

// Whether a failure to set an attribute is a refusal (in place, then)
// rather than a failure of the disk.
bool refusal(int code)
{
    return code == EPERM || code == EACCES || code == ENOTSUP || code == EOPNOTSUPP ||
           code == EINVAL || code == ERANGE || code == E2BIG;
}

}  // namespace

Status findReplaceTarget(std::string_view name, ReplaceTarget& target)
{
    target = ReplaceTarget{};
    struct stat status {};
    // An existing TONVALE.BAT is replaced rather than shadowed by a new
    // tonvale.bat that the reader would never pick.
    if (const Met found = findName(name, target.path, status);
        found.code != 0 && found.code != ENOENT) {
        return failure(found);
    }
    if (const Met followed = followLinks(target.path); followed.code != 0) {
        return failure(followed);
    }
    if (lstatName(target.path.text, status) != 0) {
        return errno == ENOENT ? Status{} : failure("lstat");
    }
    target.exists = true;
    target.kind = S_ISREG(status.st_mode)   ? FileKind::regular
                  : S_ISDIR(status.st_mode) ? FileKind::directory
                                            : FileKind::other;
    // No write bit at all is read-only for every user, root included.
    if (S_ISDIR(status.st_mode)) {
        target.writeRefusal = failure("open", EISDIR);
    } else if (S_ISREG(status.st_mode) && (status.st_mode & 0222) == 0) {
        target.writeRefusal = failure("open", EACCES);
    } else if (accessName(target.path.text, W_OK) != 0) {
        target.writeRefusal = failure("faccessat");
    }
    // A file that another run has just replaced may show no link at all;
    // only several links are a reason to stay in place.
    target.severalLinks = status.st_nlink > 1;
    target.size = static_cast<std::uint64_t>(status.st_size);
    target.permissions = status.st_mode & 07777;
    target.owner = status.st_uid;
    target.group = status.st_gid;
    target.ownerKept = mayGiveOwner(status.st_uid, status.st_gid);
    if (target.kind == FileKind::regular) {
        const ssize_t length = listAttributes(target.path.text);
        if (length < 0) {
            // Too many to hold: never widened, so kept in place.
            if (errno != ERANGE) {
                return failure("llistxattr");
            }
            target.guardsKept = false;
        }
        for (ssize_t at = 0; at < length;) {
            const std::string_view attribute = attributeNames + at;
            target.guardsKept = target.guardsKept && mayKeepAttribute(attribute, target.ownerKept);
            at += static_cast<ssize_t>(attribute.size()) + 1;
        }
    }
    return {};
}

Status openExistingForWriting(const SystemName& path, File& file)
{
    // O_NONBLOCK: a pipe without a reader refuses at once instead of
    // waiting for one; it is cleared again for the writes.
    const int fd = openFile(path.text, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return failure("open");
    }
    file = File{fd};
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return {};
}

bool temporaryNameFor(const SystemName& target, unsigned attempt, SystemName& temporary)
{
    // Hidden from listings by the leading dot.
    return detail::temporaryNameBeside(target, '.', static_cast<unsigned long>(getpid()), attempt,
                                       temporary);
}

Status createNewFile(const SystemName& temporary, const ReplaceTarget& old, File& file,
                     NewFileProblem& problem)
{
    problem = NewFileProblem::none;
    // Nobody else may open it before it has the old file's bits.
    const int fd = openFile(temporary.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                            old.exists ? 0600 : 0666);
    if (fd < 0) {
        const int code = errno;
        problem = code == EEXIST                    ? NewFileProblem::nameTaken
                  : code == EACCES || code == EPERM ? NewFileProblem::noPermission
                  : code == ENOSPC || code == EDQUOT ? NewFileProblem::noRoom
                                                     : NewFileProblem::other;
        return failure("open", code);
    }
    file = File{fd};
    return {};
}

NewFileProblem predictNewFileProblem(const ReplaceTarget& target)
{
    const std::string_view folder = detail::folderPart(target.path.text);
    const SystemName name = systemName(folder.empty() ? std::string_view(".") : folder);
    if (accessName(name.text, W_OK | X_OK) != 0) {
        return errno == EACCES || errno == EPERM ? NewFileProblem::noPermission
                                                 : NewFileProblem::other;
    }
    struct statvfs space {};
    if (systemCall("stat", name.text, -1, [&] { return ::statvfs(name.text, &space); }) == 0 &&
        space.f_bavail == 0) {
        return NewFileProblem::noRoom;
    }
    return NewFileProblem::none;
}

namespace {

// Gives the new file every extended attribute of the old one that it does
// not have yet, and takes away an access list it inherited from its folder
// that the old file did not have: it never grants more than the old one.
Status copyAttributes(int fd, const ReplaceTarget& old, Refused& refused)
{
    const ssize_t length = listAttributes(old.path.text);
    if (length < 0) {
        if (errno == ERANGE) {
            refused.guards = true;
            return {};
        }
        return failure("llistxattr");
    }
    bool oldHasAccessList = false;
    for (ssize_t at = 0; at < length;) {
        const char* name = attributeNames + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        oldHasAccessList = oldHasAccessList || name == accessListName;
        const ssize_t size = systemCall("xattr", old.path.text, static_cast<ssize_t>(-1), [&] {
            return ::lgetxattr(old.path.text, name, oldValue, sizeof oldValue);
        });
        if (size < 0) {
            if (errno == ENODATA) {
                continue;  // gone since it was listed
            }
            return failure("lgetxattr");
        }
        const ssize_t has = systemCall("xattr", fileOf(fd), static_cast<ssize_t>(-1), [&] {
            return ::fgetxattr(fd, name, newValue, sizeof newValue);
        });
        if (has == size && std::memcmp(oldValue, newValue, static_cast<std::size_t>(size)) == 0) {
            continue;
        }
        if (systemCall("xattr", fileOf(fd), -1, [&] {
                return ::fsetxattr(fd, name, oldValue, static_cast<std::size_t>(size), 0);
            }) != 0) {
            if (refusal(errno)) {
                refused.guards = true;
                return {};
            }
            return failure("fsetxattr");
        }
    }
    if (!oldHasAccessList) {
        const int removed = systemCall("xattr", fileOf(fd), -1, [&] {
            return ::fremovexattr(fd, accessListName.data());
        });
        if (removed != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
            if (refusal(errno)) {
                refused.guards = true;
                return {};
            }
            return failure("fremovexattr");
        }
    }
    return {};
}

}  // namespace

Status copyPermissions(const File& file, const ReplaceTarget& old, Refused& refused)
{
    refused = Refused{};
    const int fd = static_cast<int>(file.handle());
    struct stat made {};
    if (statFile(fd, made) != 0) {
        return failure("fstat");
    }
    // The owner first: a change of owner may clear mode bits.
    if (made.st_uid != old.owner || made.st_gid != old.group) {
        if (systemCall("chown", fileOf(fd), -1, [&] { return ::fchown(fd, old.owner, old.group); }) != 0) {
            if (errno != EPERM) {
                return failure("fchown");
            }
            refused.owner = true;
            return {};
        }
    }
    // Set-ID bits would hand the run's rights to whoever runs the file.
    const auto mode = static_cast<mode_t>(old.permissions & ~static_cast<std::uint32_t>(S_ISUID | S_ISGID));
    if (systemCall("chmod", fileOf(fd), -1, [&] { return ::fchmod(fd, mode); }) != 0) {
        return failure("fchmod");
    }
    // After the bits: an access list sets the group's bits from its mask.
    return copyAttributes(fd, old, refused);
}

Status reserveRoom(const File& file, std::uint64_t size, bool& full)
{
    full = false;
    const int fd = static_cast<int>(file.handle());
    // A file-size limit is met here, as the writes would meet it: the room
    // taken past the file's end does not count against it.
    rlimit limit{};
    if (systemCall("getrlimit", nullptr, -1, [&] { return ::getrlimit(RLIMIT_FSIZE, &limit); }) == 0 &&
        limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        return failure("fallocate", EFBIG);
    }
    // The room is taken without growing the file: rewritten in place, a file
    // that the rewrite then fails to fill keeps its old length and bytes.
    if (systemCall("reserve", fileOf(fd), -1, [&] {
            return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
        }) == 0) {
        return {};
    }
    // A file system that cannot reserve room still takes the writes.
    if (errno == EOPNOTSUPP || errno == EINVAL) {
        return {};
    }
    full = errno == ENOSPC || errno == EDQUOT;
    return failure("fallocate");
}

Status setFilePosition(const File& file, std::uint64_t offset)
{
    const int fd = static_cast<int>(file.handle());
    if (systemCall("seek", fileOf(fd), static_cast<off_t>(-1), [&] {
            return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
        }) < 0) {
        return failure("lseek");
    }
    return {};
}

Status cutFile(const File& file, std::uint64_t size)
{
    const int fd = static_cast<int>(file.handle());
    if (systemCall("truncate", fileOf(fd), -1, [&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) {
        return failure("ftruncate");
    }
    return {};
}

Status flushFile(const File& file)
{
    const int fd = static_cast<int>(file.handle());
    if (systemCall("sync", fileOf(fd), -1, [&] { return ::fsync(fd); }) != 0) {
        return failure("fsync");
    }
    return {};
}

Status putInPlace(const SystemName& temporary, const ReplaceTarget& target)
{
    if (systemCall("rename", temporary.text, -1, [&] { return ::rename(temporary.text, target.path.text); }) != 0) {
        return failure("rename");
    }
    return {};
}

void removeFile(const SystemName& name)
{
    static_cast<void>(systemCall("unlink", name.text, -1, [&] { return ::unlink(name.text); }));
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

// Sets the terminal's mode; 0, or -1 with errno set.
int setTerminal(int tty, const termios& settings)
{
    return systemCall("tcsetattr", nullptr, -1, [&] { return ::tcsetattr(tty, TCSANOW, &settings); });
}

// True when echo and line mode stand as in `saved`.
bool terminalIsBack(int tty, const termios& saved)
{
    termios now{};
    constexpr tcflag_t modes = ICANON | ECHO;
    return ::tcgetattr(tty, &now) == 0 && (now.c_lflag & modes) == (saved.c_lflag & modes);
}

// Puts the terminal's settings back, however often the call is interrupted
// or refused for a moment (EIO, EAGAIN): a terminal left without echo is
// the one thing the query must never do. A terminal that has gone (EBADF,
// ENOTTY, a hang-up) has nobody left to type on it.
void restoreTerminal(int tty, const termios& saved)
{
    constexpr int attempts = 50;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (setTerminal(tty, saved) == 0 && terminalIsBack(tty, saved)) {
            return;
        }
        if (errno == EBADF || errno == ENOTTY) {
            return;
        }
        const timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
}

// While the terminal is set for the query, these signals first put it back
// and then take their usual effect: it is never left without echo.
constexpr int restoringSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
termios settingsToRestore{};
int terminalToRestore = -1;

void restoreTerminalAndResend(int signal)
{
    // Async-signal-safe: tcsetattr alone, made again while interrupted.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (tcsetattr(terminalToRestore, TCSANOW, &settingsToRestore) == 0 ||
            (errno != EINTR && errno != EAGAIN && errno != EIO)) {
            break;
        }
    }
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

// Reads the terminal's answer to the cursor query, for at most about 250
// ms. Returns how many bytes came.
std::size_t readCursorReport(int tty, char* answer, std::size_t capacity)
{
    std::size_t size = 0;
    const std::int64_t deadline =
        steadyMilliseconds() + testhooks::queryMilliseconds(cursorQueryMilliseconds);
    while (size < capacity) {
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
    return size;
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
    if (::tcgetattr(tty, &saved) != 0) {
        return 1;
    }
    termios query = saved;
    query.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // answer unseen, byte by byte
    query.c_cc[VMIN] = 0;
    query.c_cc[VTIME] = 0;
    const SavedSignals previous = restoreTerminalOnSignals(tty, saved);
    // TCSANOW, not TCSAFLUSH: a change of mode must not throw input away.
    // A call that failed may still have changed part of the settings, so
    // they are put back either way.
    if (setTerminal(tty, query) != 0) {
        restoreTerminal(tty, saved);
        putSignalsBack(previous);
        return 1;
    }
    // Counted out of line mode, so that half a typed line counts too.
    int waiting = 0;
    if (ioctl(tty, FIONREAD, &waiting) != 0 || waiting > 0) {
        restoreTerminal(tty, saved);
        putSignalsBack(previous);
        return 1;
    }
    writeConsole(tty, "\x1b[6n");
    char answer[32] = {};
    const std::size_t size = readCursorReport(tty, answer, sizeof answer);
    restoreTerminal(tty, saved);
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
    if (testhooks::scriptedTicks(ticks)) {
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

}  // namespace platform
