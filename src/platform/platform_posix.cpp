// The run's part of the platform layer on POSIX systems: files through
// open/read/write/close, the replacement's primitives, the console through
// the controlling terminal, the clock from the real-time clock's local time
// of day, the break key as SIGINT. What the companions' part shares with it
// is in platform_posix.h.

#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include "ascii.h"
#include "errors.h"
#include "platform/platform_common.h"
#include "platform/platform_posix.h"

namespace platform {

using namespace posix;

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
    // Opened without waiting first, so that a named pipe is looked at
    // before anything waits on it.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    Walk walk;
    CallResult failed;
    int fd = openName(name, flags, walk, failed);
    if (fd < 0 && failed.code == ENOENT) {
        SystemName other{};
        CallResult scan;
        switch (findIgnoringCase(name, other, scan)) {
        case CaseMatch::none: return failure(failed, FileStep::openForReading);  // the open's own
        case CaseMatch::scanFailed: return failure(scan, FileStep::openForReading);
        case CaseMatch::found: break;
        }
        fd = openName(other.view(), flags, walk, failed);
    }
    if (fd < 0) {
        return failure(failed, FileStep::openForReading);
    }
    File opened{fd};
    struct stat status {};
    if (statFile(fd, status) != 0) {
        return failure("fstat", errno, FileStep::openForReading);
    }
    if (S_ISFIFO(status.st_mode)) {
        if (walk.refusesPipe(status)) {
            return failure("open", EACCES, FileStep::openForReading);
        }
        // A pipe the rule lets this process open waits for its writer on
        // the handle it has, never through a second open: a writer that
        // came, wrote and went between the two would leave that second open
        // waiting for ever. Until a writer has come, the handle shows
        // nothing; then what it wrote, or that it went.
        struct pollfd writer {fd, POLLIN, 0};
        if (systemCall("poll", walk.last(), -1, [&] { return ::poll(&writer, 1, -1); }) < 0) {
            return failure("poll", errno, FileStep::openForReading);
        }
    }
    const int kept = fcntl(fd, F_GETFL);
    if (kept == -1 || fcntl(fd, F_SETFL, kept & ~O_NONBLOCK) == -1) {
        return failure("fcntl", errno, FileStep::openForReading);
    }
    file = std::move(opened);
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

Status detail::readOnceAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
                          std::size_t& count)
{
    const ssize_t got = systemCall("read", fileOf(static_cast<int>(file)), static_cast<ssize_t>(-1), [&] {
        return ::pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
    });
    if (got < 0) {
        count = 0;
        return failure("read");  // told as the read it is
    }
    count = static_cast<std::size_t>(got);
    return {};
}

Status detail::writeOnceAt(FileHandle file, std::uint64_t offset, const char* bytes, std::size_t size,
                           std::size_t& count)
{
    const ssize_t written = systemCall("write", fileOf(static_cast<int>(file)), static_cast<ssize_t>(-1), [&] {
        return ::pwrite(static_cast<int>(file), bytes, size, static_cast<off_t>(offset));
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

}  // namespace

namespace {

// The attribute that keeps the last component that `walk` reached from
// being written, `status` its own: asked of the name (statx), where the
// file system tells; else of the file opened for reading, a regular file
// only, since opening a device may do something. A file that cannot be
// asked is taken as unlocked: its open for writing tells.
Status writeLockOf(const Walk& walk, const struct stat& status, WriteLock& lock)
{
    lock = WriteLock::none;
    constexpr auto both = static_cast<std::uint64_t>(STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
    struct statx attributes {};
    if (systemCall("stat", walk.last(), -1, [&] {
            return ::statx(walk.folder(), walk.last(), AT_SYMLINK_NOFOLLOW, 0, &attributes);
        }) != 0) {
        if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            return failure("statx");
        }
        attributes = {};
    }
    std::uint64_t flags = attributes.stx_attributes;
    if ((attributes.stx_attributes_mask & both) != both) {
        if (!S_ISREG(status.st_mode)) {
            return {};
        }
        const int fd = openAt(walk, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            return {};
        }
        int got = 0;
        const int asked = systemCall("stat", walk.last(), -1,
                                     [&] { return ::ioctl(fd, FS_IOC_GETFLAGS, &got); });
        testhooks::noteClosed(fd);
        ::close(fd);
        if (asked != 0) {
            return {};
        }
        flags = ((static_cast<unsigned>(got) & FS_APPEND_FL) != 0 ? STATX_ATTR_APPEND : 0) |
                ((static_cast<unsigned>(got) & FS_IMMUTABLE_FL) != 0 ? STATX_ATTR_IMMUTABLE : 0);
    }
    lock = (flags & STATX_ATTR_IMMUTABLE) != 0 ? WriteLock::immutable
           : (flags & STATX_ATTR_APPEND) != 0  ? WriteLock::appendOnly
                                               : WriteLock::none;
    return {};
}

// The attribute of the folder that `walk` entered, asked of the folder
// itself (statx), where the file system tells; else through a handle
// opened for reading, which a folder that can be entered but not listed
// does not give. One that cannot be asked is taken as unlocked.
WriteLock folderLockOf(const Walk& walk)
{
    constexpr auto both = static_cast<std::uint64_t>(STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
    const bool here = walk.folder() == AT_FDCWD;
    struct statx attributes {};
    std::uint64_t flags = 0;
    if (systemCall("stat", ".", -1, [&] {
            return ::statx(walk.folder(), here ? "." : "", here ? 0 : AT_EMPTY_PATH, 0,
                           &attributes);
        }) == 0 &&
        (attributes.stx_attributes_mask & both) == both) {
        flags = attributes.stx_attributes;
    } else {
        const int fd = systemCall("stat", ".", -1, [&] {
            return ::openat(walk.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        });
        if (fd < 0) {
            return WriteLock::none;
        }
        int got = 0;
        const int asked =
            systemCall("stat", ".", -1, [&] { return ::ioctl(fd, FS_IOC_GETFLAGS, &got); });
        testhooks::noteClosed(fd);
        ::close(fd);
        if (asked != 0) {
            return WriteLock::none;
        }
        flags = ((static_cast<unsigned>(got) & FS_APPEND_FL) != 0 ? STATX_ATTR_APPEND : 0) |
                ((static_cast<unsigned>(got) & FS_IMMUTABLE_FL) != 0 ? STATX_ATTR_IMMUTABLE : 0);
    }
    return (flags & STATX_ATTR_IMMUTABLE) != 0 ? WriteLock::immutable
           : (flags & STATX_ATTR_APPEND) != 0  ? WriteLock::appendOnly
                                               : WriteLock::none;
}

// What lies at the last component that `walk` reached, for a replacement:
// `status` is its own (no link).
Status describeTarget(const Walk& walk, const struct stat& status, ReplaceTarget& target)
{
    target.exists = true;
    target.kind = S_ISREG(status.st_mode)   ? FileKind::regular
                  : S_ISDIR(status.st_mode) ? FileKind::directory
                                            : FileKind::other;
    if (walk.refusesPipe(status)) {
        // Whoever reads another user's pipe would get what is written: it
        // is refused as the rule refuses its link, never written in place.
        target.kind = FileKind::refusedPipe;
        target.writeRefusal = failure("open", EACCES);
        return {};
    }
    if (!S_ISDIR(status.st_mode)) {
        if (const Status looked = writeLockOf(walk, status, target.writeLock); looked.failed()) {
            return looked;
        }
    }
    // No write bit at all is read-only for every user, root included; so is
    // a file that may only grow or not change, which the open would refuse.
    if (S_ISDIR(status.st_mode)) {
        target.writeRefusal = failure("open", EISDIR);
    } else if (target.writeLock != WriteLock::none) {
        target.writeRefusal = failure("open", EPERM);
    } else if (S_ISREG(status.st_mode) && (status.st_mode & 0222) == 0) {
        target.writeRefusal = failure("open", EACCES);
    } else if (systemCall("access", walk.last(), -1, [&] {
                   return ::faccessat(walk.folder(), walk.last(), W_OK, AT_EACCESS);
               }) != 0) {
        target.writeRefusal = failure("faccessat");
    }
    // A file that another run has just replaced may show no link at all;
    // only several links are a reason to stay in place.
    target.severalLinks = status.st_nlink > 1;
    target.size = static_cast<std::uint64_t>(status.st_size);
    target.permissions = status.st_mode & 07777;
    target.owner = status.st_uid;
    target.group = status.st_gid;
    target.ownerCanBeKept = mayGiveOwner(status.st_uid, status.st_gid);
    if (S_ISCHR(status.st_mode)) {
        bool full = false;
        if (const Status looked = isDevice(status, "/dev/full", full); looked.failed()) {
            return looked;
        }
        target.writesMeet = full ? failure("write", ENOSPC) : Status{};
    }
    if (target.kind == FileKind::regular) {
        const std::lock_guard<std::mutex> buffers{attributeBuffers};
        const ssize_t length = AttributeSource{target.path}.list();
        if (length < 0) {
            // Too many to hold: never widened, so kept in place.
            if (errno != ERANGE) {
                return failure("listxattr");
            }
            target.guardsCanBeKept = false;
        }
        for (ssize_t at = 0; at < length;) {
            const std::string_view attribute = attributeNames + at;
            target.guardsCanBeKept = target.guardsCanBeKept && mayKeepAttribute(attribute, target.ownerCanBeKept);
            at += static_cast<ssize_t>(attribute.size()) + 1;
        }
    }
    return {};
}

}  // namespace

Status findReplaceTarget(std::string_view name, ReplaceTarget& target)
{
    target = ReplaceTarget{};
    // An existing TONVALE.BAT is replaced rather than shadowed by a new
    // tonvale.bat that the reader would never pick. A link is followed to
    // the file it leads to, which need not exist: the path is that file's.
    Walk walk;
    SystemName spelled{};
    struct stat status {};
    const CallResult found = findName(name, walk, status, spelled);
    target.path = walk.path();
    if (found.code == ENOENT) {
        target.folderLock = folderLockOf(walk);
        return {};
    }
    if (found.code != 0) {
        return failure(found);
    }
    target.folderLock = folderLockOf(walk);
    return describeTarget(walk, status, target);
}

Status findNewFileTarget(std::string_view name, ReplaceTarget& target)
{
    target = ReplaceTarget{};
    Walk walk;
    if (const CallResult started =
            systemName(name).fits ? walk.start(name) : failedCall(nullptr, ENAMETOOLONG);
        started.code != 0) {
        target.path = walk.path();
        return started.code == ENOENT ? Status{} : failure(started);
    }
    target.path = walk.path();
    struct stat status {};
    if (systemCall("stat", walk.last(), -1, [&] {
            return ::fstatat(walk.folder(), walk.last(), &status, AT_SYMLINK_NOFOLLOW);
        }) == 0) {
        return failure("open", EEXIST);
    }
    if (errno != ENOENT) {
        return failure("fstatat");
    }
    target.folderLock = folderLockOf(walk);
    return {};
}

Status openExistingForWriting(const SystemName& path, File& file)
{
    // O_NONBLOCK: a pipe without a reader refuses at once instead of
    // waiting for one; it is cleared again for the writes. The path leads
    // to the file itself: a link that stands there now is not followed.
    Walk walk;
    if (const CallResult started = walk.start(path.view()); started.code != 0) {
        return failure(started);
    }
    const int fd = openAt(walk, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return failure("open");
    }
    File opened{fd};
    // Another user's pipe swapped in since the target was looked at, with
    // its reader waiting: nothing goes through it.
    struct stat status {};
    if (statFile(fd, status) != 0) {
        return failure("fstat");
    }
    if (walk.refusesPipe(status)) {
        return failure("open", EACCES);
    }
    file = std::move(opened);
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return {};
}

Status nameTooLong()
{
    return failure(nullptr, ENAMETOOLONG);
}


bool temporaryNameFor(const SystemName& target, unsigned attempt, SystemName& temporary)
{
    SystemName longest{};
    return detail::longestTemporaryNameBeside(target, longest) && fitsHere(longest) &&
           detail::temporaryNameBeside(target, static_cast<unsigned long>(getpid()), attempt,
                                       temporary);
}

Status createExclusively(const SystemName& name, std::uint32_t mode, File& file)
{
    Walk walk;
    if (const CallResult started = walk.start(name.view()); started.code != 0) {
        return failure(started);
    }
    // Read and write: a copy written in parts reads some of them back.
    const int fd = openAt(walk, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                          mode_t{mode});
    if (fd < 0) {
        return failure("open");
    }
    file = File{fd};
    return {};
}

namespace {
// Around the creation of a marked new file (see markTemporary): a program
// that a signal is ending makes no new file once its handler has removed
// those it knows of.
void beginCreating();
void endCreating(const SystemName& made, bool created);
}  // namespace

Status createNewFile(const SystemName& temporary, const ReplaceTarget& old, File& file,
                     NewFileProblem& problem)
{
    problem = NewFileProblem::none;
    // Nobody else may open it before it has the old file's bits.
    beginCreating();
    const Status status = createExclusively(temporary, old.exists ? 0600 : 0666, file);
    endCreating(temporary, !status.failed());
    if (status.failed()) {
        const int code = status.systemCode;
        problem = code == EEXIST                      ? NewFileProblem::nameTaken
                  : code == EACCES || code == EPERM   ? NewFileProblem::noPermission
                  : code == ENOSPC || code == EDQUOT  ? NewFileProblem::noRoom
                  : code == ENAMETOOLONG              ? NewFileProblem::nameTooLong
                  : code == ENOENT || code == ENOTDIR ? NewFileProblem::noFolder
                                                      : NewFileProblem::other;
    }
    return status;
}

NewFileProblem predictNewFileProblem(const ReplaceTarget& target)
{
    SystemName longest{};
    if (!detail::longestTemporaryNameBeside(target.path, longest) || !fitsHere(longest)) {
        return NewFileProblem::nameTooLong;
    }
    const std::string_view folder = detail::folderPart(target.path.text);
    const SystemName name = systemName(folder.empty() ? std::string_view(".") : folder);
    if (accessName(name.text, W_OK | X_OK) != 0) {
        return errno == EACCES || errno == EPERM     ? NewFileProblem::noPermission
               : errno == ENOENT || errno == ENOTDIR ? NewFileProblem::noFolder
                                                     : NewFileProblem::other;
    }
    struct statvfs space {};
    if (systemCall("stat", name.text, -1, [&] { return ::statvfs(name.text, &space); }) == 0 &&
        space.f_bavail == 0) {
        return NewFileProblem::noRoom;
    }
    return NewFileProblem::none;
}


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
    const mode_t mode = old.permissions & ~std::uint32_t{S_ISUID | S_ISGID};
    if (systemCall("chmod", fileOf(fd), -1, [&] { return ::fchmod(fd, mode); }) != 0) {
        return failure("fchmod");
    }
    // After the bits: an access list sets the group's bits from its mask.
    return copyAttributes(fd, AttributeSource{old.path}, refused);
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

void startWriteback(const File& file)
{
    // A hint: the flush that follows tells whether the data reached the
    // disk.
    const int fd = static_cast<int>(file.handle());
    static_cast<void>(systemCall("writeback", fileOf(fd), -1, [&] {
        return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }));
}

Status flushFileData(const File& file)
{
    const int fd = static_cast<int>(file.handle());
    if (systemCall("datasync", fileOf(fd), -1, [&] { return ::fdatasync(fd); }) != 0) {
        return failure("fdatasync");
    }
    return {};
}

Status flushFolderOf(const SystemName& name)
{
    Walk walk;
    if (const CallResult started = walk.start(name.view()); started.code != 0) {
        return failure(started);
    }
    const int fd = systemCall("open", walk.last(), -1, [&] {
        return ::openat(walk.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
    if (fd < 0) {
        return failure("open");
    }
    const int synced = systemCall("sync", walk.last(), -1, [&] { return ::fsync(fd); });
    const int code = errno;
    ::close(fd);
    if (synced != 0) {
        return failure("fsync", code);
    }
    return {};
}

Status renameWithoutReplacing(const SystemName& from, const SystemName& to)
{
    Walk source;
    Walk destination;
    if (const CallResult started = source.start(from.view()); started.code != 0) {
        return failure(started);
    }
    if (const CallResult started = destination.start(to.view()); started.code != 0) {
        return failure(started);
    }
    if (systemCall("rename", source.last(), -1, [&] {
            return ::renameat2(source.folder(), source.last(), destination.folder(),
                               destination.last(), RENAME_NOREPLACE);
        }) == 0) {
        return {};
    }
    // A kernel or a file system that cannot refuse in the rename itself:
    // a second link refuses an existing name as well.
    if (errno != EINVAL && errno != ENOSYS) {
        return failure("renameat2");
    }
    if (systemCall("link", source.last(), -1, [&] {
            return ::linkat(source.folder(), source.last(), destination.folder(),
                            destination.last(), 0);
        }) != 0) {
        return failure("linkat");
    }
    // The file has its new name now, which is what counts; an old name
    // that stays is a leftover that later runs ignore.
    static_cast<void>(systemCall("unlink", source.last(), -1, [&] {
        return ::unlinkat(source.folder(), source.last(), 0);
    }));
    return {};
}

Status putInPlace(File& file, const SystemName& temporary, const ReplaceTarget& target,
                  PutStep& failed)
{
    // Closed first: a close that fails (a network file system's deferred
    // write) leaves the old file where it is.
    failed = PutStep::close;
    if (const Status status = file.close(); status.failed()) {
        return status;
    }
    failed = PutStep::rename;
    // A name that nobody had when the target was found must not be taken
    // from somebody who made it since: that is no file of ours to replace.
    if (!target.exists) {
        return renameWithoutReplacing(temporary, target.path);
    }
    Walk source;
    Walk destination;
    if (const CallResult started = source.start(temporary.view()); started.code != 0) {
        return failure(started);
    }
    if (const CallResult started = destination.start(target.path.view()); started.code != 0) {
        return failure(started);
    }
    // The rename replaces the name itself: a link put there meanwhile is
    // replaced, never written through.
    if (systemCall("rename", source.last(), -1, [&] {
            return ::renameat(source.folder(), source.last(), destination.folder(),
                              destination.last());
        }) != 0) {
        return failure("renameat");
    }
    return {};
}

void removeFile(const SystemName& name)
{
    Walk walk;
    if (walk.start(name.view()).code != 0) {
        return;
    }
    static_cast<void>(systemCall("unlink", walk.last(), -1, [&] {
        return ::unlinkat(walk.folder(), walk.last(), 0);
    }));
}

// ---- Signals that end the program ----------------------------------------------

namespace {

// What a signal that ends the program puts right first, as git's tempfile
// does, before it takes its usual effect: the terminal's settings, while
// the cursor query has changed them, and the new file of each replacement
// under way, one a thread (a companion's workers replace side by side).
struct TemporaryMark {
    std::atomic<bool> taken{false};    // by a thread, for its replacements
    std::atomic<bool> marked{false};   // its name is whole and to be removed
    std::atomic<bool> creating{false}; // the file is being made, or has just been
    char name[sizeof SystemName::text];
};
// As many as a companion has workers, and the thread that delivers, and
// those held for a batch of flushes.
constexpr std::size_t mostHeldMarks = 256;
constexpr std::size_t temporaryMarks = 65 + mostHeldMarks;
std::atomic<std::size_t> heldMarks{0};
TemporaryMark temporaries[temporaryMarks];
thread_local TemporaryMark* ownMark = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads the marks");
// Set by the handler before it removes what is marked: a thread that makes
// its file after that removes it itself, and makes no other.
std::atomic<bool> endingNow{false};

void removeMarked()
{
    for (TemporaryMark& mark : temporaries) {
        if (mark.marked.load()) {
            ::unlink(mark.name);
        }
    }
}

// Waits, in a handler, for what another thread is making to be made (and
// seen by it): a bounded time, since a thread interrupted by the handler
// itself makes nothing more.
void waitForCreations()
{
    for (int wait = 0; wait < 1000; ++wait) {
        bool creating = false;
        for (const TemporaryMark& mark : temporaries) {
            creating = creating || mark.creating.load();
        }
        if (!creating) {
            return;
        }
        const timespec millisecond{0, 1000000};
        ::nanosleep(&millisecond, nullptr);
    }
}

// A thread that a signal's end meets here waits to be ended with the rest.
[[noreturn]] void waitForTheEnd()
{
    for (;;) {
        ::pause();
    }
}

void beginCreating()
{
    if (ownMark != nullptr) {
        ownMark->creating.store(true);
        if (endingNow.load()) {
            ownMark->creating.store(false);
            waitForTheEnd();
        }
    }
}

void endCreating(const SystemName& made, bool created)
{
    if (ownMark == nullptr) {
        return;
    }
    if (endingNow.load()) {
        // Made after the handler removed the marked files, or while it
        // waited: removed here, and nothing more is made.
        if (created) {
            ::unlink(made.text);
        }
        ownMark->creating.store(false);
        waitForTheEnd();
    }
    ownMark->creating.store(false);
}
termios settingsToRestore{};
volatile std::sig_atomic_t terminalToRestore = -1;


void endChildren()
{
    for (std::atomic<pid_t>& child : children) {
        if (const pid_t pid = child.load(); pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

// Set by the first handler to run: a signal that another thread takes
// meanwhile (the same one sent twice, or one aimed at a worker) waits for
// the end that the first is putting right, and never ends the program
// before the new files are gone.
std::atomic<bool> puttingRight{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");

void putRightAndResend(int signal)
{
    // Whatever the interrupted call had left in errno is its own again on
    // return, as a handler owes it, though the signal ends the program then.
    const int interrupted = errno;
    if (puttingRight.exchange(true)) {
        waitForTheEnd();
    }
    // Async-signal-safe: tcsetattr and unlink alone.
    if (const int tty = terminalToRestore; tty >= 0) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (tcsetattr(tty, TCSANOW, &settingsToRestore) == 0 ||
                (errno != EINTR && errno != EAGAIN && errno != EIO)) {
                break;
            }
        }
    }
    // Another thread may be making its file meanwhile: it sees the end
    // coming, or is waited for and its file removed with the rest.
    endingNow.store(true);
    endChildren();
    removeMarked();
    waitForCreations();
    removeMarked();
    // Its usual effect from here on: the signal, blocked while the handler
    // runs, is delivered again as soon as it returns.
    struct sigaction usual {};
    usual.sa_handler = SIG_DFL;
    sigemptyset(&usual.sa_mask);
    static_cast<void>(sigaction(signal, &usual, nullptr));
    static_cast<void>(raise(signal));
    errno = interrupted;
}

bool endingHandled = false;
std::mutex endingHandling;  // a companion's workers may come here at once

}  // namespace

// Installed once, before the first moment that needs it, and for good: a
// signal that comes while nothing needs putting right just takes its usual
// effect, as before.
void posix::handleEndingSignals()
{
    const std::lock_guard<std::mutex> hold{endingHandling};
    if (endingHandled) {
        return;
    }
    endingHandled = true;
    struct sigaction ending {};
    ending.sa_handler = putRightAndResend;
    sigemptyset(&ending.sa_mask);
    // One at a time in a thread, and kept installed for every thread: a
    // second signal waits until the first has put right (a handler reset
    // on entry would let another thread take the second's default at once).
    forEachEndingSignal([&](int signal) { sigaddset(&ending.sa_mask, signal); });
    ending.sa_flags = 0;
    forEachEndingSignal([&](int signal) {
        struct sigaction current {};
        // Only where the signal ends the program: an ignored one (nohup,
        // a closed pipe) stays ignored, and a caught one (the break key, a
        // sanitizer's) is left to its handler.
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            (current.sa_flags & SA_SIGINFO) == 0) {
            sigaction(signal, &ending, nullptr);
        }
    });
}

void markTemporary(const SystemName* name)
{
    if (name == nullptr) {
        if (ownMark != nullptr) {
            ownMark->marked.store(false, std::memory_order_release);
            ownMark->taken.store(false, std::memory_order_release);
            ownMark = nullptr;
        }
        return;
    }
    if (ownMark == nullptr) {
        for (TemporaryMark& mark : temporaries) {
            bool free = false;
            if (mark.taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
                ownMark = &mark;
                break;
            }
        }
        if (ownMark == nullptr) {
            return;  // more threads than a companion starts
        }
    }
    // The handler reads the name only once the mark says it is whole: the
    // release and acquire order the copy before the mark, for a handler on
    // any thread.
    ownMark->marked.store(false, std::memory_order_release);
    std::memcpy(ownMark->name, name->text, std::strlen(name->text) + 1);
    handleEndingSignals();
    ownMark->marked.store(true, std::memory_order_release);
}

void holdEndingSignals(bool hold)
{
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
        sigaddset(&held, signal);
    }
    // A signal that came meanwhile is delivered before this returns.
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &held, nullptr);
}

bool holdTemporaryMark(std::size_t& held)
{
    if (ownMark == nullptr) {
        return false;
    }
    // Never so many that a worker would find no mark for its next file.
    if (heldMarks.fetch_add(1) >= mostHeldMarks) {
        heldMarks.fetch_sub(1);
        return false;
    }
    held = static_cast<std::size_t>(ownMark - temporaries);
    ownMark = nullptr;
    return true;
}

void releaseTemporaryMark(std::size_t held)
{
    if (held >= temporaryMarks) {
        return;
    }
    temporaries[held].marked.store(false, std::memory_order_release);
    temporaries[held].taken.store(false, std::memory_order_release);
    heldMarks.fetch_sub(1);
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

// While the terminal is set for the query, every signal that ends the
// program first puts it back and then takes its usual effect: it is never
// left without echo.
void restoreTerminalOnSignals(int tty, const termios& saved)
{
    handleEndingSignals();
    terminalToRestore = -1;
    settingsToRestore = saved;
    terminalToRestore = tty;
}

void putSignalsBack()
{
    terminalToRestore = -1;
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
    restoreTerminalOnSignals(tty, saved);
    // TCSANOW, not TCSAFLUSH: a change of mode must not throw input away.
    // A call that failed may still have changed part of the settings, so
    // they are put back either way.
    if (setTerminal(tty, query) != 0) {
        restoreTerminal(tty, saved);
        putSignalsBack();
        return 1;
    }
    // Counted out of line mode, so that half a typed line counts too.
    int waiting = 0;
    if (ioctl(tty, FIONREAD, &waiting) != 0 || waiting > 0) {
        restoreTerminal(tty, saved);
        putSignalsBack();
        return 1;
    }
    writeConsole(tty, "\x1b[6n");
    char answer[32] = {};
    const std::size_t size = readCursorReport(tty, answer, sizeof answer);
    restoreTerminal(tty, saved);
    putSignalsBack();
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
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000 + testhooks::countedMilliseconds();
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
    timespec left{};
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = milliseconds % 1000 * 1000000;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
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
