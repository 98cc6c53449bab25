#pragma once
#if !defined(ROTATION_LAYER_PLATFORM)
#error "the POSIX platform sources' own: the layers above include platform/platform.h or platform/companion_platform.h"
#endif
// What the two POSIX sources of the platform layer share: the system calls
// as every one is made, names walked as the kernel walks them, the extended
// attributes that guard a file, and the programs a signal that ends this
// one ends first. Included by platform_posix.cpp and
// companion_platform_posix.cpp alone.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "ascii.h"
#include "errors.h"
#include "platform/platform_common.h"

namespace platform::posix {

// ---- System calls -------------------------------------------------------------

// Every call the programs make goes through here, once: a test build can
// make it fail (the hook sets errno), told by its kind and the file it is
// made on, and an interrupted call is made again, never reported. `failed`
// is the value the call fails with.
template <typename Result, typename Call>
inline Result systemCall(const char* name, const char* file, Result failed, Call call)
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
inline Status failure(const char* call, int code = errno, FileStep step = FileStep::other)
{
    Status status = statusFor(code, step);
    status.call = call;
    return status;
}

// How a chain of calls went: code 0 when every one succeeded, else the
// errno and the call that failed.
struct CallResult {
    int code = 0;
    const char* call = nullptr;
};

// The call named `call` failed, with `code` (errno when not given).
inline CallResult failedCall(const char* call, int code = errno)
{
    return {code, call};
}

inline Status failure(const CallResult& what, FileStep step = FileStep::other)
{
    return failure(what.call, what.code, step);
}

// The name a descriptor was opened under, for the test build's hook.
inline const char* fileOf(int fd)
{
    return testhooks::nameOf(fd);
}

inline int statName(const char* path, struct stat& status)
{
    return systemCall("stat", path, -1, [&] { return ::stat(path, &status); });
}

inline int statFile(int fd, struct stat& status)
{
    return systemCall("stat", fileOf(fd), -1, [&] { return ::fstat(fd, &status); });
}

inline int accessName(const char* path, int mode)
{
    return systemCall("access", path, -1, [&] { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); });
}

inline DIR* openDirectory(const char* path)
{
    return systemCall("scan", path, static_cast<DIR*>(nullptr), [&] { return ::opendir(path); });
}

// The next entry, or nullptr at the end (errno 0) or after a failure.
inline const dirent* nextEntry(DIR* directory)
{
    return systemCall("scan", nullptr, static_cast<const dirent*>(nullptr), [&] {
        errno = 0;
        return static_cast<const dirent*>(::readdir(directory));
    });
}

// ---- Names without regard to case ---------------------------------------------

// What a look for a name in another case ends with: a name, none that
// matches, or a scan that failed (never taken for a name that is not there).
enum class CaseMatch { found, none, scanFailed };

// Looks for a name in the current directory that equals `name` when a-z
// are compared without case; of several, the first in byte order. Names
// with a directory part are not looked up: none matches. `found` is set
// when one does, `scan` to what a failed scan met.
inline CaseMatch findIgnoringCase(std::string_view name, SystemName& found, CallResult& scan)
{
    if (name.find('/') != std::string_view::npos) {
        return CaseMatch::none;
    }
    DIR* directory = openDirectory(".");
    if (directory == nullptr) {
        // A current folder that was removed holds no name at all.
        scan = failedCall("opendir");
        return scan.code == ENOENT ? CaseMatch::none : CaseMatch::scanFailed;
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
        scan = failedCall("readdir", scanError);
        return CaseMatch::scanFailed;
    }
    return any ? CaseMatch::found : CaseMatch::none;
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
inline constexpr int linkLimit = 40;

// The rule: in a sticky folder that others may write, a link is followed
// only when it belongs to the one who follows it or to the folder's owner.
// A named pipe there is opened by the same rule (the kernel's
// protected_fifos, for every open): another user's pipe would hold the
// program until that user writes to it.
inline bool mayFollowLink(uid_t linkOwner, const struct stat& folder)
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
    CallResult start(std::string_view name)
    {
        leaveFolder();
        folderLength_ = 0;
        links_ = 0;
        refused_ = false;
        if (name.empty()) {
            return failedCall("openat", ENOENT);
        }
        if (name.size() >= sizeof pending_) {
            return failedCall(nullptr, ENAMETOOLONG);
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
    CallResult followLast()
    {
        if (const CallResult followed = follow(last_, ""); followed.code != 0) {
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
    CallResult walkPending()
    {
        const char* at = pending_;
        for (;;) {
            if (at == pending_ && *at == '/') {
                // An absolute name, or a link that holds one.
                const int root = systemCall("walk", "/", -1, [] {
                    return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                });
                if (root < 0) {
                    return failedCall("open");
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
                    return failedCall(nullptr, ENAMETOOLONG);
                }
                return setPath(last_) ? CallResult{} : failedCall(nullptr, ENAMETOOLONG);
            }
            const CallResult entered = enterComponent(component, end);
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
    CallResult enterComponent(std::string_view component, const char* rest)
    {
        if (component == ".") {
            return {};
        }
        char name[NAME_MAX + 1];
        if (component.size() >= sizeof name) {
            return failedCall(nullptr, ENAMETOOLONG);
        }
        component.copy(name, component.size());
        name[component.size()] = '\0';
        if (component == "..") {
            const int parent = systemCall("walk", "..", -1, [&] {
                return ::openat(folder_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            });
            if (parent < 0) {
                return failedCall("openat");
            }
            enter(parent);
            return leaveInPath() ? CallResult{} : failedCall(nullptr, ENAMETOOLONG);
        }
        const int next = systemCall("walk", name, -1, [&] {
            return ::openat(folder_, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        if (next >= 0) {
            enter(next);
            return appendFolder(component) ? CallResult{} : failedCall(nullptr, ENAMETOOLONG);
        }
        if (errno != ENOTDIR) {
            return failedCall("openat");
        }
        // A plain file where a folder should be, or a link.
        const CallResult followed = follow(name, rest);
        return followed.code == 0        ? failedCall(nullptr, EAGAIN)
               : followed.code == EAGAIN ? failedCall("openat", ENOTDIR)
                                         : followed;
    }

    // Reads the link `name` in the folder and puts what it holds in front
    // of `rest` in pending_, where the rule lets it be followed. Returns
    // code 0, EAGAIN when `name` is no link, or what it met.
    CallResult follow(const char* name, const char* rest)
    {
        const int link = systemCall("walk", name, -1, [&] {
            return ::openat(folder_, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        });
        if (link < 0) {
            return failedCall("openat");
        }
        const CallResult result = readLink(link, name, rest);
        ::close(link);
        return result;
    }

    CallResult readLink(int link, const char* name, const char* rest)
    {
        struct stat status {};
        if (systemCall("stat", name, -1, [&] { return ::fstat(link, &status); }) != 0) {
            return failedCall("fstat");
        }
        if (!S_ISLNK(status.st_mode)) {
            return failedCall(nullptr, EAGAIN);
        }
        if (++links_ > linkLimit) {
            return failedCall("readlinkat", ELOOP);
        }
        struct stat holder {};
        if (statFolder(holder) != 0) {
            return failedCall("fstat");
        }
        if (!mayFollowLink(status.st_uid, holder)) {
            // Refused as the kernel refuses it: at the open through it.
            refused_ = true;
            return failedCall("open", EACCES);
        }
        char to[capacity];
        const ssize_t length = systemCall("readlink", name, static_cast<ssize_t>(-1), [&] {
            return ::readlinkat(link, "", to, sizeof to);
        });
        if (length < 0) {
            return failedCall("readlinkat");
        }
        if (length == 0) {
            return failedCall("readlinkat", ENOENT);
        }
        const std::size_t restLength = std::strlen(rest);
        if (static_cast<std::size_t>(length) + restLength >= sizeof pending_) {
            return failedCall(nullptr, ENAMETOOLONG);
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
inline CallResult statWalked(Walk& walk, struct stat& status)
{
    for (int look = 0; look <= 2 * linkLimit; ++look) {
        if (systemCall("stat", walk.last(), -1, [&] {
                return ::fstatat(walk.folder(), walk.last(), &status, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            return failedCall("fstatat");
        }
        if (!S_ISLNK(status.st_mode)) {
            return {};
        }
        if (const CallResult followed = walk.followLast();
            followed.code != 0 && followed.code != EAGAIN) {
            return followed;
        }
    }
    return failedCall("fstatat", ELOOP);
}

// Opens what a walk reached, its last component as it stands: a handle,
// or -1 with errno set. The test build knows it by that name.
inline int openAt(const Walk& walk, int flags, mode_t mode = 0666)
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
inline int openWalked(Walk& walk, int flags, CallResult& failed, mode_t mode = 0666)
{
    for (int look = 0; look <= 2 * linkLimit; ++look) {
        const int fd = openAt(walk, flags, mode);
        // O_NOFOLLOW says ELOOP of a link, and of nothing else here.
        if (fd >= 0 || errno != ELOOP) {
            failed = failedCall("open");
            return fd;
        }
        if (const CallResult followed = walk.followLast();
            followed.code != 0 && followed.code != EAGAIN) {
            failed = followed;
            return -1;
        }
    }
    failed = failedCall("open", ELOOP);
    return -1;
}

// Opens `name` as openWalked does. A handle, or -1 with `failed` set.
inline int openName(std::string_view name, int flags, Walk& walk, CallResult& failed)
{
    if (const CallResult started = walk.start(name); started.code != 0) {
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
inline CallResult findName(std::string_view name, Walk& walk, struct stat& status, SystemName& spelled)
{
    spelled = systemName(name);
    if (!spelled.fits) {
        return failedCall(nullptr, ENAMETOOLONG);
    }
    CallResult found = walk.start(name);
    if (found.code == 0) {
        found = statWalked(walk, status);
    }
    if (found.code != ENOENT) {
        return found;
    }
    SystemName other{};
    CallResult scan;
    switch (findIgnoringCase(name, other, scan)) {
    case CaseMatch::none: return found;  // what the look-up of the name met
    case CaseMatch::scanFailed: return scan;
    case CaseMatch::found: break;
    }
    spelled = other;
    // A match that leads nowhere (a dangling link) is still the name.
    found = walk.start(other.view());
    return found.code != 0 ? found : statWalked(walk, status);
}

// Whether `status` is the character device that `device` names: the
// system's own null or full device, told by its device number. A system
// without such a name has no such device.
inline Status isDevice(const struct stat& status, const char* device, bool& same)
{
    same = false;
    struct stat known {};
    if (statName(device, known) != 0) {
        return errno == ENOENT ? Status{} : failure("stat");
    }
    same = S_ISCHR(known.st_mode) && known.st_rdev == status.st_rdev;
    return {};
}

// A name fits when the path does and its last part stays within the
// folder's limit for one name.
inline bool fitsHere(const SystemName& name)
{
    const std::string_view path = name.text;
    return path.size() < PATH_MAX &&
           path.size() - detail::folderPart(path).size() <= NAME_MAX;
}

// ---- Extended attributes: what guards a file beyond its mode bits ------------

inline constexpr std::string_view accessListName = "system.posix_acl_access";

// Names and values of extended attributes: at most 64 KiB each, as Linux
// allows. Static, since a run keeps off the heap and the stack small; a
// companion's workers take turns with them.
inline char attributeNames[65536];
inline char oldValue[65536];
inline char newValue[65536];
inline std::mutex attributeBuffers;

// A file system that keeps no extended attributes: the two names POSIX
// gives it are one number on Linux.
inline bool notSupported(int code)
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
inline bool mayKeepAttribute(std::string_view name, bool ownerCanBeKept)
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
inline bool refusal(int code)
{
    return code == EPERM || code == EACCES || code == ENOTSUP || code == EOPNOTSUPP ||
           code == EINVAL || code == ERANGE || code == E2BIG;
}

// Gives the new file every extended attribute of the old one that it does
// not have yet, and takes away an access list it inherited from its folder
// that the old file did not have: it never grants more than the old one.
inline Status copyAttributes(int fd, const AttributeSource& source, Refused& refused)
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

// ---- Signals that end the program ----------------------------------------------

// The programs this one runs (a companion's workers run one each), which a
// signal that ends it ends first: none outlives it.
inline constexpr std::size_t childSlots = 65;
inline std::atomic<pid_t> children[childSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free, "a signal handler reads the children");

// Every signal whose default is to end the program (or to dump its core)
// and that can be caught, the real-time ones included. SIGPIPE and SIGXFSZ
// are here for a caller that has not made them harmless.
inline constexpr int endingSignals[] = {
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
inline void forEachEndingSignal(Action action)
{
    for (const int signal : endingSignals) {
        action(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        action(signal);
    }
}

// Makes a signal that ends the program put right first what is marked
// (platform_posix.cpp): installed once, before the first moment that needs
// it.
void handleEndingSignals();

}  // namespace platform::posix
