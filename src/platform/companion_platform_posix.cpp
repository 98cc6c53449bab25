// The companions' part of the platform layer on POSIX systems: what lies
// at a name and a folder's names, a copy's readers, the processors, and
// other programs run through fork and exec.

#include "platform/companion_platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform_common.h"
#include "platform/platform_posix.h"

namespace platform {

using namespace posix;

// ---- The system's words -----------------------------------------------------

std::string systemErrorText(int code)
{
    return std::strerror(code);
}

// ---- The process ------------------------------------------------------------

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

// ---- Files ------------------------------------------------------------------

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

// ---- What lies at a name, and a folder's names ------------------------------

namespace {

// What `status` shows, or what `result` (what the look-up met) says of it;
// `refused` when the walk met a link the rule does not follow.
Status kindOf(const CallResult& result, const struct stat& status, bool refused, FileKind& kind,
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
    const CallResult result = findName(name, walk, status, spelled);
    if (found != nullptr) {
        *found = spelled.fits ? std::string{spelled.text} : std::string{name};
    }
    return kindOf(result, status, walk.refused(), kind, &walk);
}

Status lookUpExactly(std::string_view name, FileKind& kind)
{
    Walk walk;
    struct stat status {};
    CallResult result = systemName(name).fits ? walk.start(name) : failedCall(nullptr, ENAMETOOLONG);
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
        const CallResult result = findName(name, walk, found, spelled);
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
    if (const CallResult found = findName(name, walk, status, spelled); found.code != 0) {
        return failure(found, FileStep::openForReading);
    }
    if (systemCall("access", walk.last(), -1, [&] {
            return ::faccessat(walk.folder(), walk.last(), R_OK, AT_EACCESS);
        }) != 0) {
        return failure("faccessat", errno, FileStep::openForReading);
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
    if (const CallResult started = walk.start(walked); started.code != 0) {
        return failure(started, FileStep::openForReading);
    }
    if (walk.folder() != AT_FDCWD &&
        systemCall("chdir", folder.text, -1, [&] { return ::fchdir(walk.folder()); }) != 0) {
        return failure("fchdir", errno, FileStep::openForReading);
    }
    return {};
}

// ---- Path limits and code pages ---------------------------------------------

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

// ---- A copy's readers -------------------------------------------------------

Status narrowToSource(const File& copy, const File& source)
{
    const int fd = static_cast<int>(copy.handle());
    struct stat from {};
    struct stat made {};
    if (statFile(static_cast<int>(source.handle()), from) != 0 || statFile(fd, made) != 0) {
        return failure("fstat");
    }
    // Read back at once: nothing else runs in a companion meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t bits = from.st_mode & 0777 & ~mask;
    if (made.st_gid != from.st_gid) {
        bits &= ~mode_t{070};
    }
    if (systemCall("chmod", fileOf(fd), -1, [&] { return ::fchmod(fd, bits); }) != 0) {
        return failure("fchmod");
    }
    return {};
}

bool theirsInSharedFolder(const ReplaceTarget& target)
{
    if (!target.exists) {
        return false;
    }
    // The folder that holds the file itself, links followed to it.
    const std::string_view folder = detail::folderPart(target.path.text);
    const SystemName name = systemName(folder.empty() ? std::string_view{"."} : folder);
    struct stat holder {};
    if (!name.fits || ::stat(name.text, &holder) != 0) {
        return true;  // not told: taken as the worst
    }
    return !mayFollowLink(static_cast<uid_t>(target.owner), holder);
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

}  // namespace platform
