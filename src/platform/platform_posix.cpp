// The platform layer on POSIX systems: files through open/read/write/close,
// the console through the controlling terminal, the clock from the real-time
// clock's local time of day, the break key as SIGINT.

#include "platform.h"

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

// The errno of the call named `call`, just met.
Met met(const char* call, int code = errno)
{
    return {code, call};
}

Status failure(const Met& what, FileStep step = FileStep::other)
{
    return failure(what.call, what.code, step);
}

// The name a descriptor was opened under, for the test build's hook.
const char* fileOf(int fd)
{
    return testhooks::nameOf(fd);
}

int statName(const char* path, struct stat& status)
{
    return systemCall("stat", path, -1, [&] { return ::stat(path, &status); });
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
        return met("opendir", ENOENT);
    }
    DIR* directory = openDirectory(".");
    if (directory == nullptr) {
        return met("opendir");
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
        return met("readdir", scanError);
    }
    return any ? Met{} : met("opendir", ENOENT);
}

// ---- Names walked as the kernel walks them ------------------------------------
// The kernel would follow a link with its protected_symlinks rule only
// where the system turns the rule on, and not at all where this layer
// reads a link itself. So every name is walked here, one component at a
// time from a folder held open, links read and followed by hand under
// that rule, and the last component reached without following anything
// (O_NOFOLLOW and the *at calls): what a name leads to is decided here
// alone, whatever the system's setting, and a link that another user
// plants in a shared folder while a name is walked is met, not followed.

// As the kernel does: a chain of this many links is followed, one more is
// a loop.
constexpr int linkLimit = 40;

// The rule: in a sticky folder that others may write, a link is followed
// only when it belongs to the one who follows it or to the folder's owner.
// A named pipe there is opened by the same rule (the kernel's
// protected_fifos, for every open): another user's pipe would hold the
// program until that user writes to it.
bool mayFollowLink(uid_t linkOwner, const struct stat& folder)
{
    constexpr mode_t shared = S_ISVTX | S_IWOTH;
    return (folder.st_mode & shared) != shared || linkOwner == geteuid() ||
           linkOwner == folder.st_uid;
}

// One name on its way through its folders: the folder that holds its last
// component, held open, and that component's name.
class Walk {
public:
    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() { leaveFolder(); }

    // Walks the folders of `name` up to its last component, which is not
    // looked at. Returns code 0, or what it met.
    Met start(std::string_view name)
    {
        leaveFolder();
        folderLength_ = 0;
        links_ = 0;
        refused_ = false;
        if (name.empty()) {
            return met("openat", ENOENT);
        }
        if (name.size() >= sizeof pending_) {
            return met(nullptr, ENAMETOOLONG);
        }
        name.copy(pending_, name.size());
        pending_[name.size()] = '\0';
        return walkPending();
    }

    // The last component is a symbolic link: follows it where the rule
    // lets it, and walks on to the last component of the name it holds.
    // Returns code 0; EAGAIN when it is no link (any more), so that the
    // caller looks again; or what it met: EACCES when the rule refuses the
    // link.
    Met followLast()
    {
        if (const Met followed = follow(last_, ""); followed.code != 0) {
            return followed;
        }
        return walkPending();
    }

    [[nodiscard]] int folder() const { return folder_; }
    [[nodiscard]] const char* last() const { return last_; }

    // True when the last component, of status `status`, is a named pipe
    // that the rule does not let this process open. Unknown (the folder
    // cannot be looked at) is no.
    [[nodiscard]] bool refusesPipe(const struct stat& status) const
    {
        struct stat holder {};
        return S_ISFIFO(status.st_mode) && statFolder(holder) == 0 &&
               !mayFollowLink(status.st_uid, holder);
    }
    // The path of what was reached: the folders that were entered, never a
    // link, then the last component; after a failure in the folders, the
    // rest of the name as it stood.
    [[nodiscard]] const SystemName& path() const { return path_; }
    // True when a link was refused by the rule.
    [[nodiscard]] bool refused() const { return refused_; }

private:
    static constexpr std::size_t capacity = sizeof SystemName::text;

    void enter(int folder)
    {
        leaveFolder();
        folder_ = folder;
    }

    void leaveFolder()
    {
        if (folder_ != AT_FDCWD) {
            // A handle that only names a folder has nothing to lose.
            ::close(folder_);
            folder_ = AT_FDCWD;
        }
    }

    // The path so far, then `rest`; false when it would not fit.
    bool setPath(std::string_view rest)
    {
        if (folderLength_ + rest.size() >= capacity) {
            return false;
        }
        rest.copy(path_.text + folderLength_, rest.size());
        path_.text[folderLength_ + rest.size()] = '\0';
        path_.fits = true;
        return true;
    }

    bool appendFolder(std::string_view component)
    {
        if (folderLength_ + component.size() + 1 >= capacity) {
            return false;
        }
        component.copy(path_.text + folderLength_, component.size());
        folderLength_ += component.size();
        path_.text[folderLength_++] = '/';
        return true;
    }

    // ".." of the folder entered: the folder before it in the path, as the
    // kernel takes it, since no link stands in the path.
    bool leaveInPath()
    {
        const std::string_view folders{path_.text, folderLength_};
        if (folders == "/") {
            return true;
        }
        const std::size_t end = folderLength_ - (folderLength_ > 0 ? 1 : 0);
        const std::size_t slash = folders.substr(0, end).find_last_of('/');
        const std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
        if (folderLength_ == 0 || folders.substr(from, end - from) == "..") {
            return appendFolder("..");
        }
        folderLength_ = from;
        return true;
    }

    int statFolder(struct stat& status) const
    {
        return folder_ == AT_FDCWD
                   ? systemCall("stat", ".", -1, [&] { return ::fstatat(AT_FDCWD, ".", &status, 0); })
                   : systemCall("stat", nullptr, -1, [&] { return ::fstat(folder_, &status); });
    }

    // Walks pending_ from its start to its last component.
    Met walkPending()
    {
        const char* at = pending_;
        for (;;) {
            if (at == pending_ && *at == '/') {
                // An absolute name, or a link that holds one.
                const int root = systemCall("walk", "/", -1, [] {
                    return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                });
                if (root < 0) {
                    return met("open");
                }
                enter(root);
                folderLength_ = 0;
                static_cast<void>(appendFolder(""));
            }
            while (*at == '/') {
                ++at;
            }
            const char* end = at;
            while (*end != '\0' && *end != '/') {
                ++end;
            }
            const std::string_view component{at, static_cast<std::size_t>(end - at)};
            if (*end == '\0') {
                // The last component; a name that ends in '/' names the
                // folder itself.
                if (component.empty()) {
                    std::memcpy(last_, ".", 2);
                } else if (component.size() < sizeof last_) {
                    component.copy(last_, component.size());
                    last_[component.size()] = '\0';
                } else {
                    return met(nullptr, ENAMETOOLONG);
                }
                return setPath(last_) ? Met{} : met(nullptr, ENAMETOOLONG);
            }
            const Met entered = enterComponent(component, end);
            if (entered.code == EAGAIN) {
                at = pending_;  // a link: its name now stands in front
                continue;
            }
            if (entered.code != 0) {
                static_cast<void>(setPath(at));
                return entered;
            }
            at = end;
        }
    }

    // Enters one folder of the path; EAGAIN after a link was followed,
    // its name put in front of `rest` in pending_.
    Met enterComponent(std::string_view component, const char* rest)
    {
        if (component == ".") {
            return {};
        }
        char name[NAME_MAX + 1];
        if (component.size() >= sizeof name) {
            return met(nullptr, ENAMETOOLONG);
        }
        component.copy(name, component.size());
        name[component.size()] = '\0';
        if (component == "..") {
            const int parent = systemCall("walk", "..", -1, [&] {
                return ::openat(folder_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            });
            if (parent < 0) {
                return met("openat");
            }
            enter(parent);
            return leaveInPath() ? Met{} : met(nullptr, ENAMETOOLONG);
        }
        const int next = systemCall("walk", name, -1, [&] {
            return ::openat(folder_, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        if (next >= 0) {
            enter(next);
            return appendFolder(component) ? Met{} : met(nullptr, ENAMETOOLONG);
        }
        if (errno != ENOTDIR) {
            return met("openat");
        }
        // A plain file where a folder should be, or a link.
        const Met followed = follow(name, rest);
        return followed.code == 0        ? met(nullptr, EAGAIN)
               : followed.code == EAGAIN ? met("openat", ENOTDIR)
                                         : followed;
    }

    // Reads the link `name` in the folder and puts what it holds in front
    // of `rest` in pending_, where the rule lets it be followed. Returns
    // code 0, EAGAIN when `name` is no link, or what it met.
    Met follow(const char* name, const char* rest)
    {
        const int link = systemCall("walk", name, -1, [&] {
            return ::openat(folder_, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        });
        if (link < 0) {
            return met("openat");
        }
        const Met result = readLink(link, name, rest);
        ::close(link);
        return result;
    }

    Met readLink(int link, const char* name, const char* rest)
    {
        struct stat status {};
        if (systemCall("stat", name, -1, [&] { return ::fstat(link, &status); }) != 0) {
            return met("fstat");
        }
        if (!S_ISLNK(status.st_mode)) {
            return met(nullptr, EAGAIN);
        }
        if (++links_ > linkLimit) {
            return met("readlinkat", ELOOP);
        }
        struct stat holder {};
        if (statFolder(holder) != 0) {
            return met("fstat");
        }
        if (!mayFollowLink(status.st_uid, holder)) {
            // Refused as the kernel refuses it: at the open through it.
            refused_ = true;
            return met("open", EACCES);
        }
        char to[capacity];
        const ssize_t length = systemCall("readlink", name, static_cast<ssize_t>(-1), [&] {
            return ::readlinkat(link, "", to, sizeof to);
        });
        if (length < 0) {
            return met("readlinkat");
        }
        if (length == 0) {
            return met("readlinkat", ENOENT);
        }
        const std::size_t restLength = std::strlen(rest);
        if (static_cast<std::size_t>(length) + restLength >= sizeof pending_) {
            return met(nullptr, ENAMETOOLONG);
        }
        // `rest` lies in pending_ itself, behind where the link's name goes.
        std::memmove(pending_ + length, rest, restLength + 1);
        std::memcpy(pending_, to, static_cast<std::size_t>(length));
        return {};
    }

    int folder_ = AT_FDCWD;
    char pending_[2 * capacity] = {};
    char last_[NAME_MAX + 1] = {};
    SystemName path_{};
    std::size_t folderLength_ = 0;
    int links_ = 0;
    bool refused_ = false;
};

// Looks up the last component of a name that `walk` has started: links
// followed as the rule allows, `status` what the name leads to. Returns
// code 0 or what it met (ENOENT: nothing there, and the walk's path is
// where it would be).
Met statWalked(Walk& walk, struct stat& status)
{
    for (int look = 0; look <= 2 * linkLimit; ++look) {
        if (systemCall("stat", walk.last(), -1, [&] {
                return ::fstatat(walk.folder(), walk.last(), &status, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            return met("fstatat");
        }
        if (!S_ISLNK(status.st_mode)) {
            return {};
        }
        if (const Met followed = walk.followLast();
            followed.code != 0 && followed.code != EAGAIN) {
            return followed;
        }
    }
    return met("fstatat", ELOOP);
}

// Opens what a walk reached, its last component as it stands: a handle,
// or -1 with errno set. The test build knows it by that name.
int openAt(const Walk& walk, int flags, mode_t mode = 0666)
{
    const int fd = systemCall("open", walk.last(), -1, [&] {
        return ::openat(walk.folder(), walk.last(), flags | O_NOFOLLOW, mode);
    });
    if (fd >= 0) {
        testhooks::noteOpened(fd, walk.last());
    }
    return fd;
}

// Opens the last component of a name that `walk` has started, links
// followed as the rule allows. A handle, or -1 with `failed` set.
int openWalked(Walk& walk, int flags, Met& failed, mode_t mode = 0666)
{
    for (int look = 0; look <= 2 * linkLimit; ++look) {
        const int fd = openAt(walk, flags, mode);
        // O_NOFOLLOW says ELOOP of a link, and of nothing else here.
        if (fd >= 0 || errno != ELOOP) {
            failed = met("open");
            return fd;
        }
        if (const Met followed = walk.followLast();
            followed.code != 0 && followed.code != EAGAIN) {
            failed = followed;
            return -1;
        }
    }
    failed = met("open", ELOOP);
    return -1;
}

// Opens `name` as openWalked does. A handle, or -1 with `failed` set.
int openName(std::string_view name, int flags, Walk& walk, Met& failed)
{
    if (const Met started = walk.start(name); started.code != 0) {
        failed = started;
        return -1;
    }
    return openWalked(walk, flags, failed);
}

// The name that an open of `name` for reading takes: the exact one when
// something answers to it, else the one that matches without regard to
// case, walked to what it leads to. `spelled` is the name taken. Returns
// code 0, or what ends the look-up (ENOENT: nothing there, and the walk's
// path says where it would be).
Met findName(std::string_view name, Walk& walk, struct stat& status, SystemName& spelled)
{
    spelled = systemName(name);
    if (!spelled.fits) {
        return met(nullptr, ENAMETOOLONG);
    }
    Met found = walk.start(name);
    if (found.code == 0) {
        found = statWalked(walk, status);
    }
    if (found.code != ENOENT) {
        return found;
    }
    SystemName other{};
    if (const Met scan = findIgnoringCase(name, other); scan.code != 0) {
        // No name in another case: what the look-up of the name met.
        return scan.code == ENOENT ? found : scan;
    }
    spelled = other;
    // A match that leads nowhere (a dangling link) is still the name.
    found = walk.start(other.view());
    return found.code != 0 ? found : statWalked(walk, status);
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

std::size_t processorCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

bool standardErrorIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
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
    Met failed;
    int fd = openName(name, flags, walk, failed);
    if (fd < 0 && failed.code == ENOENT) {
        SystemName other{};
        if (const Met scan = findIgnoringCase(name, other); scan.code != 0) {
            // No name in another case: the open's own failure.
            return failure(scan.code == ENOENT ? failed : scan, FileStep::openForReading);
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

Status sizeOf(const File& file, std::uint64_t& size)
{
    struct stat status {};
    if (statFile(static_cast<int>(file.handle()), status) != 0) {
        return failure("fstat");
    }
    size = static_cast<std::uint64_t>(status.st_size);
    return {};
}

Status factsOf(const File& file, FileFacts& facts)
{
    struct stat status {};
    if (statFile(static_cast<int>(file.handle()), status) != 0) {
        return failure("fstat");
    }
    facts.size = static_cast<std::uint64_t>(status.st_size);
    facts.modified = std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
    facts.owner = status.st_uid;
    facts.ownerKnown = true;
    return {};
}

FileFacts processOwner()
{
    FileFacts facts;
    facts.owner = geteuid();
    facts.ownerKnown = true;
    return facts;
}

namespace {

// Whether `status` is the character device that `device` names: the
// system's own null or full device, told by its device number. A system
// without such a name has no such device.
Status isDevice(const struct stat& status, const char* device, bool& same)
{
    same = false;
    struct stat known {};
    if (statName(device, known) != 0) {
        return errno == ENOENT ? Status{} : failure("stat");
    }
    same = S_ISCHR(known.st_mode) && known.st_rdev == status.st_rdev;
    return {};
}

// What `status` shows, or what `result` (what the look-up met) says of it;
// `refused` when the walk met a link the rule does not follow.
Status kindOf(const Met& result, const struct stat& status, bool refused, FileKind& kind,
              const Walk* walk = nullptr)
{
    kind = FileKind::absent;
    if (result.code == ENOENT) {
        return {};
    }
    if (result.code == ENOTDIR) {
        kind = FileKind::unreachable;
        return {};
    }
    if (result.code == EACCES && refused) {
        // Not a failure of the look-up: the name is there, and an open of
        // it is what is refused.
        kind = FileKind::refusedLink;
        return {};
    }
    if (result.code == ELOOP) {
        // Links that lead round in a loop (or on too long): the name is
        // there, and no open takes it.
        kind = FileKind::other;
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
        kind = walk != nullptr && walk->refusesPipe(status) ? FileKind::refusedPipe
                                                            : FileKind::pipe;
    } else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        kind = FileKind::device;
        if (S_ISCHR(status.st_mode)) {
            bool same = false;
            if (const Status looked = isDevice(status, "/dev/null", same); looked.failed()) {
                return looked;
            }
            kind = same ? FileKind::nullDevice : kind;
        }
        if (kind == FileKind::device && S_ISCHR(status.st_mode)) {
            bool same = false;
            if (const Status looked = isDevice(status, "/dev/full", same); looked.failed()) {
                return looked;
            }
            kind = same ? FileKind::fullDevice : kind;
        }
    } else {
        kind = FileKind::other;
    }
    return {};
}

}  // namespace

Status lookUp(std::string_view name, FileKind& kind, std::string* found)
{
    Walk walk;
    SystemName spelled{};
    struct stat status {};
    const Met result = findName(name, walk, status, spelled);
    if (found != nullptr) {
        *found = spelled.fits ? std::string{spelled.text} : std::string{name};
    }
    return kindOf(result, status, walk.refused(), kind, &walk);
}

Status lookUpExactly(std::string_view name, FileKind& kind)
{
    Walk walk;
    struct stat status {};
    Met result = systemName(name).fits ? walk.start(name) : met(nullptr, ENAMETOOLONG);
    if (result.code == 0) {
        result = statWalked(walk, status);
    }
    return kindOf(result, status, walk.refused(), kind, &walk);
}

Status openRegularForReading(std::string_view name, File& file, FileKind& kind)
{
    // Looked at before it is opened, so that a device is not even opened;
    // looked at again when what was opened is not what was looked at (a
    // link or a pipe swapped in between), so that the refusal says what
    // is there now.
    constexpr int looks = 3;
    for (int look = 1;; ++look) {
        Walk walk;
        SystemName spelled{};
        struct stat found {};
        const Met result = findName(name, walk, found, spelled);
        if (const Status status = kindOf(result, found, walk.refused(), kind, &walk);
            status.failed()) {
            return status;
        }
        switch (kind) {
        case FileKind::regular: break;
        case FileKind::absent:
        case FileKind::unreachable:
        case FileKind::refusedLink: return failure(result, FileStep::openForReading);
        default: return failedWith(ErrorNumber::accessRefused);
        }
        // Without waiting: what is opened may have become a pipe meanwhile.
        const int fd = openAt(walk, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && errno == ELOOP && look < looks) {
            continue;  // a link now, where a file was a moment ago
        }
        if (fd < 0) {
            return failure("open", errno, FileStep::openForReading);
        }
        File opened{fd};
        struct stat status {};
        if (statFile(fd, status) != 0) {
            return failure("fstat");
        }
        if (!S_ISREG(status.st_mode) || status.st_dev != found.st_dev ||
            status.st_ino != found.st_ino) {
            if (look < looks) {
                continue;
            }
            if (const Status looked = kindOf({}, status, false, kind); looked.failed()) {
                return looked;
            }
            kind = kind == FileKind::regular ? FileKind::other : kind;
            return failedWith(ErrorNumber::accessRefused);
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            return failure("fcntl");
        }
        file = std::move(opened);
        return {};
    }
}

Status openListedPlainFile(std::string_view name, File& file, std::uint64_t& size,
                           FileIdentity& identity)
{
    file.closeQuietly();
    identity = FileIdentity{};
    // Named in this folder and no link when listed: an open that follows no
    // link and never waits cannot reach another's file or hang; what it
    // opened is then checked to be a regular file before it is kept.
    const SystemName spelled = systemName(name);
    if (!spelled.fits) {
        return {};
    }
    const int fd = systemCall("open", spelled.text, -1, [&] {
        return ::openat(AT_FDCWD, spelled.text, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    });
    if (fd < 0) {
        // A link or nothing by now: the long way says which.
        const int code = errno;
        return code == ELOOP || code == ENOENT || code == ENOTDIR
                   ? Status{}
                   : failure("open", code, FileStep::openForReading);
    }
    testhooks::noteOpened(fd, spelled.text);
    File opened{fd};
    struct stat status {};
    if (statFile(fd, status) != 0) {
        return failure("fstat");
    }
    if (S_ISREG(status.st_mode)) {
        size = static_cast<std::uint64_t>(status.st_size);
        identity = FileIdentity{status.st_dev, status.st_ino, true};
        file = std::move(opened);
    }
    return {};
}

Status mayRead(std::string_view name)
{
    Walk walk;
    SystemName spelled{};
    struct stat status {};
    if (const Met found = findName(name, walk, status, spelled); found.code != 0) {
        return failure(found, FileStep::openForReading);
    }
    if (systemCall("access", walk.last(), -1, [&] {
            return ::faccessat(walk.folder(), walk.last(), R_OK, AT_EACCESS);
        }) != 0) {
        return failure("faccessat", errno, FileStep::openForReading);
    }
    return {};
}

std::string nameTroubleText(NameTrouble trouble)
{
    // Every byte but / and NUL may stand in a name here; only a Windows
    // program meets these.
    switch (trouble) {
    case NameTrouble::none: return {};
    case NameTrouble::notSpelled: return "its name holds a character the system cannot spell";
    case NameTrouble::refusedCharacter: return "its name holds a character the system refuses";
    case NameTrouble::trailingDotOrBlank: return "its name ends in a dot or a blank";
    case NameTrouble::device: return "Windows takes its name for a device";
    }
    return {};
}

Status listFolderEntries(std::vector<FolderEntry>& entries)
{
    entries.clear();
    DIR* directory = openDirectory(".");
    if (directory == nullptr) {
        return failure("opendir");
    }
    const dirent* entry = nullptr;
    while ((entry = nextEntry(directory)) != nullptr) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            entries.push_back(FolderEntry{std::string{name}, NameTrouble::none, entry->d_type == DT_REG});
        }
    }
    const int scanError = errno;
    closedir(directory);
    return scanError != 0 ? failure("readdir", scanError) : Status{};
}

bool sameFile(std::string_view first, std::string_view second)
{
    Walk walk;
    SystemName spelled{};
    struct stat one {};
    struct stat other {};
    return findName(first, walk, one, spelled).code == 0 &&
           findName(second, walk, other, spelled).code == 0 &&
           one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

FileIdentity identityOf(std::string_view name)
{
    Walk walk;
    SystemName spelled{};
    struct stat found {};
    if (findName(name, walk, found, spelled).code != 0) {
        return {};
    }
    return FileIdentity{found.st_dev, found.st_ino, true};
}

Status enterFolder(std::string_view path)
{
    const SystemName folder = systemName(path);
    if (!folder.fits) {
        return failure(nullptr, ENAMETOOLONG, FileStep::openForReading);
    }
    if (path.empty()) {
        return failure("chdir", ENOENT, FileStep::openForReading);
    }
    // Walked as a folder, its own name included, so that a link on the
    // way is followed only as the rule allows; then entered by its handle.
    char walked[sizeof folder.text + 1];
    std::memcpy(walked, folder.text, path.size());
    std::memcpy(walked + path.size(), "/", 2);
    Walk walk;
    if (const Met started = walk.start(walked); started.code != 0) {
        return failure(started, FileStep::openForReading);
    }
    if (walk.folder() != AT_FDCWD &&
        systemCall("chdir", folder.text, -1, [&] { return ::fchdir(walk.folder()); }) != 0) {
        return failure("fchdir", errno, FileStep::openForReading);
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

// ---- Extended attributes: what guards a file beyond its mode bits ------------

constexpr std::string_view accessListName = "system.posix_acl_access";

// Names and values of extended attributes: at most 64 KiB each, as Linux
// allows. Static, since a run keeps off the heap and the stack small; a
// companion's workers take turns with them.
char attributeNames[65536];
char oldValue[65536];
char newValue[65536];
std::mutex attributeBuffers;

// A file system that keeps no extended attributes: the two names POSIX
// gives it are one number on Linux.
bool notSupported(int code)
{
#if ENOTSUP == EOPNOTSUPP
    return code == ENOTSUP;
#else
    return code == ENOTSUP || code == EOPNOTSUPP;
#endif
}

// The file a path leads to, as the attribute calls name it: they take no
// folder handle, so the file's own handle is named through /proc, and no
// link that stands on the path by now is followed. Where /proc is not
// there, the path itself, which held no link when it was walked.
class AttributeSource {
public:
    explicit AttributeSource(const SystemName& path)
    {
        Walk walk;
        if (walk.start(path.view()).code == 0) {
            handle_ = systemCall("walk", walk.last(), -1, [&] {
                return ::openat(walk.folder(), walk.last(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            });
        }
        throughHandle_ = nameHandle(handle_);
        if (!throughHandle_) {
            std::memcpy(name_, path.text, std::strlen(path.text) + 1);
        }
    }
    // The file open as `fd`, which stays the caller's: without /proc it
    // has no name to be asked by, and lists nothing.
    explicit AttributeSource(const File& file) : borrowed_(true)
    {
        handle_ = static_cast<int>(file.handle());
        throughHandle_ = nameHandle(handle_);
        if (!throughHandle_) {
            name_[0] = '\0';
        }
    }
    AttributeSource(const AttributeSource&) = delete;
    AttributeSource& operator=(const AttributeSource&) = delete;
    ~AttributeSource()
    {
        if (handle_ >= 0 && !borrowed_) {
            ::close(handle_);
        }
    }

    // Lists the attributes into attributeNames. Returns the length (0 where
    // the file system keeps none), or -1 with errno set.
    [[nodiscard]] ssize_t list() const
    {
        if (name_[0] == '\0') {
            return 0;
        }
        const ssize_t length = systemCall("xattr", name_, static_cast<ssize_t>(-1), [&] {
            return throughHandle_ ? ::listxattr(name_, attributeNames, sizeof attributeNames)
                                  : ::llistxattr(name_, attributeNames, sizeof attributeNames);
        });
        if (length < 0 && notSupported(errno)) {
            return 0;
        }
        return length;
    }

    [[nodiscard]] ssize_t get(const char* attribute, char* value, std::size_t size) const
    {
        return systemCall("xattr", name_, static_cast<ssize_t>(-1), [&] {
            return throughHandle_ ? ::getxattr(name_, attribute, value, size)
                                  : ::lgetxattr(name_, attribute, value, size);
        });
    }

private:
    bool nameHandle(int handle)
    {
        return handle >= 0 &&
               std::snprintf(name_, sizeof name_, "/proc/self/fd/%d", handle) < static_cast<int>(sizeof name_) &&
               ::access(name_, F_OK) == 0;
    }

    int handle_ = -1;
    bool borrowed_ = false;
    bool throughHandle_ = false;
    char name_[sizeof SystemName::text] = {};
};

// Whether a new file made by this process could be given `name` as the
// old file has it. Access lists and user attributes are the owner's to
// set; a security label is given at creation and copied when it differs;
// the rest (trusted attributes, file capabilities) root's alone.
bool mayKeepAttribute(std::string_view name, bool ownerCanBeKept)
{
    if (name.substr(0, 17) == "system.posix_acl_" || name.substr(0, 5) == "user.") {
        return ownerCanBeKept;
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
    const Met found = findName(name, walk, status, spelled);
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
    if (const Met started =
            systemName(name).fits ? walk.start(name) : met(nullptr, ENAMETOOLONG);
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
    if (const Met started = walk.start(path.view()); started.code != 0) {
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

namespace {

// A name fits when the path does and its last part stays within the
// folder's limit for one name.
bool fitsHere(const SystemName& name)
{
    const std::string_view path = name.text;
    return path.size() < PATH_MAX &&
           path.size() - detail::folderPart(path).size() <= NAME_MAX;
}

}  // namespace

bool pathFits(std::string_view name)
{
    const SystemName path = systemName(name);
    return !name.empty() && path.fits && fitsHere(path);
}

CodePages codePages()
{
    return {};
}

bool cmdReadsOtherCharacters(std::string_view /*bytes*/)
{
    // toncopy reads a name's bytes as they stand here.
    return false;
}

bool namesFileAsUtf8(std::string_view /*name*/)
{
    // A name's bytes are the name here.
    return false;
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
    if (const Met started = walk.start(name.view()); started.code != 0) {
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

namespace {

// Gives the new file every extended attribute of the old one that it does
// not have yet, and takes away an access list it inherited from its folder
// that the old file did not have: it never grants more than the old one.
Status copyAttributes(int fd, const AttributeSource& source, Refused& refused)
{
    const std::lock_guard<std::mutex> buffers{attributeBuffers};
    const ssize_t length = source.list();
    if (length < 0) {
        if (errno == ERANGE) {
            refused.guards = true;
            return {};
        }
        return failure("listxattr");
    }
    bool oldHasAccessList = false;
    for (ssize_t at = 0; at < length;) {
        const char* name = attributeNames + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        oldHasAccessList = oldHasAccessList || name == accessListName;
        const ssize_t size = source.get(name, oldValue, sizeof oldValue);
        if (size < 0) {
            if (errno == ENODATA) {
                continue;  // gone since it was listed
            }
            return failure("getxattr");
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
    const mode_t mode = old.permissions & ~std::uint32_t{S_ISUID | S_ISGID};
    if (systemCall("chmod", fileOf(fd), -1, [&] { return ::fchmod(fd, mode); }) != 0) {
        return failure("fchmod");
    }
    // After the bits: an access list sets the group's bits from its mask.
    return copyAttributes(fd, AttributeSource{old.path}, refused);
}

Status copyReaders(const File& copy, const File& source, bool& narrowed)
{
    narrowed = false;
    const int fd = static_cast<int>(copy.handle());
    struct stat from {};
    if (statFile(static_cast<int>(source.handle()), from) != 0) {
        return failure("fstat");
    }
    // What the source is, read from the file open for the copy, not from
    // a name that may lead elsewhere by now.
    ReplaceTarget like;
    like.exists = true;
    like.kind = FileKind::regular;
    like.permissions = from.st_mode & 0777;
    like.owner = from.st_uid;
    like.group = from.st_gid;
    Refused refused;
    struct stat made {};
    if (statFile(fd, made) != 0) {
        return failure("fstat");
    }
    if (made.st_uid != like.owner || made.st_gid != like.group) {
        if (systemCall("chown", fileOf(fd), -1, [&] { return ::fchown(fd, like.owner, like.group); }) != 0) {
            if (errno != EPERM) {
                return failure("fchown");
            }
            refused.owner = true;
        }
    }
    if (!refused.owner) {
        if (systemCall("chmod", fileOf(fd), -1, [&] { return ::fchmod(fd, mode_t{like.permissions}); }) != 0) {
            return failure("fchmod");
        }
        if (const Status status = copyAttributes(fd, AttributeSource{source}, refused); status.failed()) {
            return status;
        }
        if (!refused.guards) {
            return {};
        }
    }
    // Others' rights on a file of another owner or group, or without the
    // access list that guards the source, could be more than the source
    // grants them: only its maker reads it, unless everyone may read the
    // source anyway.
    bool guarded = false;
    {
        const std::lock_guard<std::mutex> buffers{attributeBuffers};
        const AttributeSource attributes{source};
        const ssize_t length = attributes.list();
        guarded = length < 0;
        for (ssize_t at = 0; at < length;) {
            const std::string_view attribute = attributeNames + at;
            guarded = guarded || attribute == accessListName;
            at += static_cast<ssize_t>(attribute.size()) + 1;
        }
    }
    const bool everyone = (like.permissions & 0444) == 0444 && !guarded;
    const mode_t mode = everyone ? 0644 : 0600;
    narrowed = !everyone;
    if (systemCall("chmod", fileOf(fd), -1, [&] { return ::fchmod(fd, mode); }) != 0) {
        return failure("fchmod");
    }
    const int removed = systemCall("xattr", fileOf(fd), -1, [&] {
        return ::fremovexattr(fd, accessListName.data());
    });
    if (removed != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
        return failure("fremovexattr");
    }
    return {};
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
    if (const Met started = walk.start(name.view()); started.code != 0) {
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
    if (const Met started = source.start(from.view()); started.code != 0) {
        return failure(started);
    }
    if (const Met started = destination.start(to.view()); started.code != 0) {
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
    if (const Met started = source.start(temporary.view()); started.code != 0) {
        return failure(started);
    }
    if (const Met started = destination.start(target.path.view()); started.code != 0) {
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

// The programs this one runs (a companion's workers run one each), which a
// signal that ends it ends first: none outlives it.
constexpr std::size_t childSlots = 65;
std::atomic<pid_t> children[childSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free, "a signal handler reads the children");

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

// Every signal whose default is to end the program (or to dump its core)
// and that can be caught, the real-time ones included. SIGPIPE and SIGXFSZ
// are here for a caller that has not made them harmless.
constexpr int endingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF,
    SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

template <typename Action>
void forEachEndingSignal(Action action)
{
    for (const int signal : endingSignals) {
        action(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        action(signal);
    }
}

bool endingHandled = false;
std::mutex endingHandling;  // a companion's workers may come here at once

// Installed once, before the first moment that needs it, and for good: a
// signal that comes while nothing needs putting right just takes its usual
// effect, as before.
void handleEndingSignals()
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

}  // namespace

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

// ---- Other programs -----------------------------------------------------------

bool findProgram(std::string_view name, std::string& path)
{
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return false;
    }
    const char* value = std::getenv("PATH");
    // execvp's own default, where no path is set.
    const std::string_view search = value != nullptr ? std::string_view{value} : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= search.size();) {
        const std::size_t end = std::min(search.find(':', start), search.size());
        const std::string_view folder = search.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder.front() != '/') {
            continue;
        }
        std::string candidate{folder};
        candidate += '/';
        candidate += name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
            path = std::move(candidate);
            return true;
        }
    }
    return false;
}

namespace {

// The most of a program's standard error that is kept: its reason is in
// its first lines.
constexpr std::size_t keptErrorBytes = 4096;

int takeChildSlot()
{
    for (std::size_t at = 0; at < childSlots; ++at) {
        pid_t free = 0;
        if (children[at].compare_exchange_strong(free, -1)) {
            return static_cast<int>(at);
        }
    }
    return -1;
}

// Waits for the child to end without reaping it, so that its pid cannot
// be another process's while a signal handler may still kill it; then
// gives its place up and reaps it.
int reap(pid_t pid, int slot)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (slot >= 0) {
        children[static_cast<std::size_t>(slot)].store(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// What is read from a pipe of the child, an interrupted read made again.
ssize_t readPipe(int fd, void* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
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
    return process_ > 0;
}

void ChildProgram::endQuietly()
{
    if (process_ > 0) {
        const auto pid = static_cast<pid_t>(process_);
        ::kill(pid, SIGKILL);
        output_.closeQuietly();
        errorPipe_.closeQuietly();
        static_cast<void>(reap(pid, slot_));
    } else if (slot_ >= 0) {
        children[static_cast<std::size_t>(slot_)].store(0);
    }
    process_ = -1;
    slot_ = -1;
}

Status ChildProgram::start(const std::string& path, const std::vector<std::string>& arguments,
                           const File* input, ChildProgram& child)
{
    child = ChildProgram{};
    // Everything the new process needs is made before it exists: between
    // fork and exec only async-signal-safe calls are made.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(argv),
                   [](const std::string& argument) { return const_cast<char*>(argument.c_str()); });
    argv.push_back(nullptr);
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (systemCall("pipe", path.c_str(), -1, [&] { return ::pipe2(output, O_CLOEXEC); }) != 0) {
        return failure("pipe");
    }
    File outputRead{output[0]};
    File outputWrite{output[1]};
    if (systemCall("pipe", path.c_str(), -1, [&] { return ::pipe2(errors, O_CLOEXEC); }) != 0) {
        return failure("pipe");
    }
    File errorRead{errors[0]};
    File errorWrite{errors[1]};
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (null < 0) {
        return failure("open", errno);
    }
    File nullDevice{null};
    const int in = input != nullptr ? static_cast<int>(input->handle()) : null;
    handleEndingSignals();
    const int slot = takeChildSlot();
    if (slot < 0) {
        return failure("fork", EAGAIN);
    }
    child.slot_ = slot;
    // No ending signal between the fork and the pid's record: the handler
    // would not know the child.
    sigset_t ending{};
    sigset_t before{};
    sigemptyset(&ending);
    forEachEndingSignal([&](int signal) { sigaddset(&ending, signal); });
    ::pthread_sigmask(SIG_BLOCK, &ending, &before);
    const pid_t parent = ::getpid();
    const pid_t pid = systemCall("fork", path.c_str(), pid_t{-1}, [] { return ::fork(); });
    if (pid == 0) {
        // The child: every signal as a new program expects it (the
        // companion ignores a closed pipe, which would keep it writing).
        struct sigaction usual {};
        usual.sa_handler = SIG_DFL;
        sigemptyset(&usual.sa_mask);
        forEachEndingSignal([&](int signal) { ::sigaction(signal, &usual, nullptr); });
        ::sigaction(SIGTTOU, &usual, nullptr);
#ifdef __linux__
        // Ended with its parent, whatever ends the parent.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
#endif
        sigset_t none{};
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0 ||
            ::dup2(errors[1], STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        if (in == STDIN_FILENO) {
            ::fcntl(STDIN_FILENO, F_SETFD, 0);
        }
#ifdef SYS_close_range
        // Nothing else of this process reaches it, whatever forgot to be
        // closed on exec.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
#endif
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    const int forkError = errno;
    if (pid > 0) {
        children[static_cast<std::size_t>(slot)].store(pid);
        child.process_ = pid;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        return failure("fork", forkError);
    }
    child.output_ = std::move(outputRead);
    child.errorPipe_ = std::move(errorRead);
    return {};
}

Status ChildProgram::read(unsigned char* buffer, std::size_t size, std::size_t& got)
{
    got = 0;
    if (outputEnded_ || size == 0) {
        return {};
    }
    for (;;) {
        pollfd watched[2] = {{static_cast<int>(output_.handle()), POLLIN, 0},
                             {static_cast<int>(errorPipe_.handle()), POLLIN, 0}};
        const nfds_t count = errorPipe_.isOpen() ? 2 : 1;
        if (::poll(watched, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure("poll");
        }
        if (count == 2 && watched[1].revents != 0) {
            char text[1024];
            const ssize_t took = readPipe(static_cast<int>(errorPipe_.handle()), text, sizeof text);
            if (took <= 0) {
                errorPipe_.closeQuietly();
            } else if (errors_.size() < keptErrorBytes) {
                errors_.append(text, std::min(static_cast<std::size_t>(took), keptErrorBytes - errors_.size()));
            }
        }
        if (watched[0].revents != 0) {
            const ssize_t took = readPipe(static_cast<int>(output_.handle()), buffer, size);
            if (took < 0) {
                return failure("read");
            }
            got = static_cast<std::size_t>(took);
            outputEnded_ = took == 0;
            return {};
        }
    }
}

Status ChildProgram::finish(ProgramEnd& end)
{
    end = ProgramEnd{};
    if (process_ <= 0) {
        return {};
    }
    const auto pid = static_cast<pid_t>(process_);
    if (!outputEnded_) {
        // Not wanted further (a cut reached, a failure): ended here.
        end.endedEarly = true;
        ::kill(pid, SIGKILL);
    }
    output_.closeQuietly();
    while (errorPipe_.isOpen()) {
        char text[1024];
        const ssize_t took = readPipe(static_cast<int>(errorPipe_.handle()), text, sizeof text);
        if (took <= 0) {
            errorPipe_.closeQuietly();
        } else if (errors_.size() < keptErrorBytes) {
            errors_.append(text, std::min(static_cast<std::size_t>(took), keptErrorBytes - errors_.size()));
        }
    }
    const int status = reap(pid, slot_);
    process_ = -1;
    slot_ = -1;
    if (status < 0) {
        return failure("wait");
    }
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : 0;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return {};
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
