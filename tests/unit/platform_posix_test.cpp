#include "platform/companion_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>
#include <ostream>

namespace {

struct Mapping {
    int systemCode;
    platform::FileStep step;
    int number;
};

using Step = platform::FileStep;

const Mapping mappings[] = {
    {ENOENT, Step::openForReading, 53}, {ENOENT, Step::other, 76},
    {ENOTDIR, Step::openForReading, 76}, {EMFILE, Step::other, 67},
    {ENFILE, Step::other, 67},          {EACCES, Step::other, 75},
    {EPERM, Step::other, 75},           {EISDIR, Step::openForReading, 75},
    {ETXTBSY, Step::other, 75},         {EROFS, Step::other, 70},
    {ENOSPC, Step::other, 61},          {EDQUOT, Step::other, 61},
    {EFBIG, Step::other, 61},           {ENOMEDIUM, Step::other, 71},
    {EIO, Step::other, 72},             {EMEDIUMTYPE, Step::other, 72},
    {ENXIO, Step::other, 57},           {ENODEV, Step::other, 57},
    {ENOMEM, Step::other, 14},          {ELOOP, Step::openForReading, 51},
    {EBADF, Step::other, 51},           {EAGAIN, Step::other, 51},
};

void PrintTo(const Mapping& row, std::ostream* out) { *out << "errno " << row.systemCode; }

class ErrorMapping : public ::testing::TestWithParam<Mapping> {};

TEST_P(ErrorMapping, GivesTheRunsErrorNumber)
{
    EXPECT_EQ(platform::errorNumberFor(GetParam().systemCode, GetParam().step), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorMapping, ::testing::ValuesIn(mappings));

}  // namespace

#include "scripted_platform.h"
#include "temp_folder.h"

namespace {

// The scan that looks for a name without regard to case reports its own
// failure: 53 means only that no name matched.
TEST(PosixFiles, AFailedScanIsNeverANameThatIsNotThere)
{
    const TempFolder folder;
    folder.write("TONVALE.DAT", "x\r\n");
    platform::File file;
    {
        const ScriptedPlatform faulty("", "scan:2:5");  // the first entry read
        const Status status = platform::openForReading("tonvale.dat", file);
        EXPECT_EQ(status.number, 72);
        EXPECT_EQ(status.systemCode, EIO);
        platform::FileKind kind = platform::FileKind::absent;
        EXPECT_EQ(platform::lookUp("tonvale.dat", kind).number, 0) << "one fault, one call";
    }
    {
        const ScriptedPlatform faulty("", "scan:1:13");  // the folder cannot be listed
        EXPECT_EQ(platform::openForReading("tonvale.dat", file).number, 75);
        platform::FileKind kind = platform::FileKind::absent;
        EXPECT_EQ(platform::lookUp("tonvale.dat", kind).number, 0);
    }
    {
        const ScriptedPlatform faulty("", "scan:1:13");
        platform::FileKind kind = platform::FileKind::regular;
        EXPECT_EQ(platform::lookUp("tonvale.dat", kind).number, 75) << "a look-up fails too";
    }
    {
        const ScriptedPlatform interrupted("", "scan:2:4");  // EINTR: made again
        ASSERT_EQ(platform::openForReading("tonvale.dat", file).number, 0);
        EXPECT_EQ(file.close().number, 0);
    }
    const Status absent = platform::openForReading("absent.dat", file);
    EXPECT_EQ(absent.number, 53);
    EXPECT_EQ(absent.systemCode, ENOENT);
    // No name matched: the open's own failure, never the scan's.
    ASSERT_NE(absent.call, nullptr);
    EXPECT_STRNE(absent.call, "opendir");
    EXPECT_STRNE(absent.call, "readdir");
}

// The kernel follows 40 symbolic links in a row, and so does the look-up of
// a file to be replaced; the 41st is a loop.
TEST(PosixFiles, FortySymbolicLinksAreFollowedAndNoMore)
{
    const TempFolder folder;
    folder.write("target.bat", "x\r\n");
    std::string previous = "target.bat";
    for (int link = 1; link <= 41; ++link) {
        const std::string name = "link" + std::to_string(link);
        ASSERT_EQ(symlink(previous.c_str(), name.c_str()), 0);
        previous = name;
    }
    platform::ReplaceTarget target;
    ASSERT_EQ(platform::findReplaceTarget("link40", target).number, 0);
    EXPECT_EQ(target.path.view(), "target.bat");
    EXPECT_EQ(platform::findReplaceTarget("link41", target).number, 51);
}

}  // namespace

#include <fcntl.h>
#include <filesystem>
#include <sys/types.h>

namespace {

constexpr uid_t nobody = 65534;
constexpr uid_t thirdUser = 4242;  // no name needed: owners are numbers

// The links of a shared folder, as the kernel's protected_symlinks rule
// would follow them, whatever the system's own setting: in a sticky folder
// that others may write, only the follower's links and the folder owner's.
struct LinkCase {
    const char* folder;  // how the folder that holds the link is made
    mode_t mode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
};

const LinkCase linkCases[] = {
    {"sticky, shared, root's", 01777, 0, 0, true},
    {"sticky, shared, root's", 01777, 0, nobody, false},
    {"sticky, shared, root's", 01777, 0, thirdUser, false},
    {"sticky, shared, nobody's", 01777, nobody, 0, true},
    {"sticky, shared, nobody's", 01777, nobody, nobody, true},
    {"sticky, shared, nobody's", 01777, nobody, thirdUser, false},
    {"plain", 0755, 0, nobody, true},
    {"plain, nobody's", 0755, nobody, thirdUser, true},
    {"shared, not sticky", 0777, 0, nobody, true},
    {"sticky, not shared", 01775, 0, nobody, true},
};

void PrintTo(const LinkCase& row, std::ostream* out)
{
    *out << row.folder << ", the link " << row.linkOwner << "'s";
}

class SharedFolderLinks : public ::testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "only root may give links to other users";
        }
    }
};

// The link as the last component, and as a folder of the path; every way
// a program looks at or opens a name agrees.
TEST_P(SharedFolderLinks, AreFollowedOnlyAsTheRuleAllows)
{
    const LinkCase& row = GetParam();
    const TempFolder folder;
    std::filesystem::create_directory("real");
    folder.write("real/t.dat", "x\r\n");
    std::filesystem::create_directory("shared");
    ASSERT_EQ(chown("shared", row.folderOwner, row.folderOwner), 0);
    ASSERT_EQ(chmod("shared", row.mode), 0);
    ASSERT_EQ(symlink("../real/t.dat", "shared/file"), 0);
    ASSERT_EQ(symlink("../real", "shared/folder"), 0);
    ASSERT_EQ(lchown("shared/file", row.linkOwner, row.linkOwner), 0);
    ASSERT_EQ(lchown("shared/folder", row.linkOwner, row.linkOwner), 0);
    for (const char* name : {"shared/file", "shared/folder/t.dat"}) {
        SCOPED_TRACE(name);
        platform::FileKind kind = platform::FileKind::absent;
        EXPECT_EQ(platform::lookUp(name, kind).number, 0);
        EXPECT_EQ(kind, row.followed ? platform::FileKind::regular : platform::FileKind::refusedLink);
        EXPECT_EQ(platform::lookUpExactly(name, kind).number, 0);
        EXPECT_EQ(kind, row.followed ? platform::FileKind::regular : platform::FileKind::refusedLink);

        platform::File file;
        const Status read = platform::openForReading(name, file);
        EXPECT_EQ(read.number, row.followed ? 0 : 75);
        EXPECT_EQ(read.systemCode, row.followed ? 0 : EACCES);
        if (row.followed) {
            EXPECT_EQ(firstBlock(file), "x\r\n");
        }
        file.closeQuietly();
        EXPECT_EQ(platform::openRegularForReading(name, file, kind).number, row.followed ? 0 : 75);
        file.closeQuietly();
        EXPECT_EQ(platform::mayRead(name).number, row.followed ? 0 : 75);
        EXPECT_EQ(platform::sameFile(name, "real/t.dat"), row.followed);

        platform::ReplaceTarget target;
        const Status found = platform::findReplaceTarget(name, target);
        EXPECT_EQ(found.systemCode, row.followed ? 0 : EACCES);
        if (row.followed) {
            EXPECT_EQ(target.path.view(), "real/t.dat");
            EXPECT_TRUE(target.exists);
        }
    }
}

// A named pipe there by the same rule: another user's is refused at once,
// never waited on; one the rule lets be opened is read as a pipe is, what
// its writer wrote kept.
TEST_P(SharedFolderLinks, PipesAreOpenedOnlyAsTheRuleAllows)
{
    const LinkCase& row = GetParam();
    const TempFolder folder;
    std::filesystem::create_directory("shared");
    ASSERT_EQ(chown("shared", row.folderOwner, row.folderOwner), 0);
    ASSERT_EQ(chmod("shared", row.mode), 0);
    ASSERT_EQ(mkfifo("shared/pipe", 0644), 0);
    ASSERT_EQ(chown("shared/pipe", row.linkOwner, row.linkOwner), 0);
    platform::FileKind kind = platform::FileKind::absent;
    EXPECT_EQ(platform::lookUp("shared/pipe", kind).number, 0);
    EXPECT_EQ(kind, row.followed ? platform::FileKind::pipe : platform::FileKind::refusedPipe);
    // A writer that is there before the open, and leaves after it.
    const int writer = open("shared/pipe", O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "x\r\n", 3), 3);
    platform::File file;
    const Status read = platform::openForReading("shared/pipe", file);
    close(writer);
    EXPECT_EQ(read.number, row.followed ? 0 : 75);
    EXPECT_EQ(read.systemCode, row.followed ? 0 : EACCES);
    if (row.followed) {
        EXPECT_EQ(firstBlock(file), "x\r\n");
    }
    // Written by the same rule: another user's pipe is no file to write
    // over, whoever reads it, and an open for writing finds it so even
    // where it was a file when looked at.
    platform::ReplaceTarget target;
    ASSERT_EQ(platform::findReplaceTarget("shared/pipe", target).number, 0);
    EXPECT_EQ(target.writeRefusal.systemCode, row.followed ? 0 : EACCES);
    EXPECT_EQ(target.kind, row.followed ? platform::FileKind::other : platform::FileKind::refusedPipe);
    const int reader = open("shared/pipe", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    platform::File output;
    const Status opened = platform::openExistingForWriting(platform::systemName("shared/pipe"), output);
    close(reader);
    EXPECT_EQ(opened.systemCode, row.followed ? 0 : EACCES);
    EXPECT_EQ(output.isOpen(), row.followed);
}

INSTANTIATE_TEST_SUITE_P(Table, SharedFolderLinks, ::testing::ValuesIn(linkCases));

// The path found for a replacement holds no link, wherever the links lead:
// a relative link is relative to its own folder, ".." is the folder's
// parent, and an absolute link starts again from the root.
TEST(PosixFiles, TheTargetsPathHoldsNoLink)
{
    const TempFolder folder;
    std::filesystem::create_directories("a/b");
    std::filesystem::create_directory("c");
    folder.write("c/t.bat", "x\r\n");
    ASSERT_EQ(symlink("../../c", "a/b/up"), 0);
    ASSERT_EQ(symlink("b/up/t.bat", "a/through"), 0);
    ASSERT_EQ(symlink("a/./through", "start"), 0);
    const std::string here = std::filesystem::current_path().string();
    ASSERT_EQ(symlink((here + "/a/b/../../c/t.bat").c_str(), "absolute"), 0);
    struct Row {
        const char* name;
        std::string path;
    };
    for (const Row& row : {Row{"start", "c/t.bat"}, Row{"a/b/up/t.bat", "c/t.bat"},
                           Row{"a/b/../b/up/../c/t.bat", "c/t.bat"},
                           Row{"absolute", here + "/c/t.bat"}, Row{"c//t.bat", "c/t.bat"}}) {
        SCOPED_TRACE(row.name);
        platform::ReplaceTarget target;
        ASSERT_EQ(platform::findReplaceTarget(row.name, target).number, 0);
        EXPECT_TRUE(target.exists);
        EXPECT_EQ(target.path.view(), row.path);
    }
    // A file where a folder should be: the path cannot be reached.
    platform::FileKind kind = platform::FileKind::absent;
    EXPECT_EQ(platform::lookUp("c/t.bat/x", kind).number, 0);
    EXPECT_EQ(kind, platform::FileKind::unreachable);
}

// A sound is opened without waiting and only as a regular file: a pipe
// nobody writes to, a device, a directory are refused at once, by kind.
TEST(PosixFiles, OnlyARegularFileIsOpenedAsData)
{
    const TempFolder folder;
    folder.write("SOUND.WAV", "RIFF");
    ASSERT_EQ(mkfifo("pipe.wav", 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", "zero.wav"), 0);
    ASSERT_EQ(symlink("/dev/null", "null.wav"), 0);
    ASSERT_EQ(symlink("/dev/full", "full.wav"), 0);
    std::filesystem::create_directory("folder.wav");
    using Kind = platform::FileKind;
    struct Row {
        const char* name;
        int number;
        Kind kind;
    };
    for (const Row& row : {Row{"sound.wav", 0, Kind::regular}, Row{"pipe.wav", 75, Kind::pipe},
                           Row{"zero.wav", 75, Kind::device}, Row{"null.wav", 75, Kind::nullDevice},
                           Row{"full.wav", 75, Kind::fullDevice},
                           Row{"folder.wav", 75, Kind::directory}, Row{"gone.wav", 53, Kind::absent},
                           Row{"SOUND.WAV/x", 76, Kind::unreachable}}) {
        SCOPED_TRACE(row.name);
        platform::File file;
        Kind kind = Kind::other;
        const Status status = platform::openRegularForReading(row.name, file, kind);
        EXPECT_EQ(status.number, row.number);
        EXPECT_EQ(kind, row.kind);
        EXPECT_EQ(file.isOpen(), row.number == 0);
        if (file.isOpen()) {
            // Reads wait again as reads of a file do.
            EXPECT_EQ(fcntl(static_cast<int>(file.handle()), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_EQ(firstBlock(file), "RIFF");
        }
    }
}

// A name made exclusively is new at its final name: an existing name, a
// link that leads nowhere included, is refused and stays as it was.
TEST(PosixFiles, ANameIsMadeExclusively)
{
    const TempFolder folder;
    const mode_t mask = umask(022);
    platform::File file;
    ASSERT_EQ(platform::createExclusively(platform::systemName("new.wav"), 0640, file).number, 0);
    EXPECT_EQ(platform::writeAll(file, "RIFF", 4).number, 0);
    EXPECT_EQ(file.close().number, 0);
    struct stat status {};
    ASSERT_EQ(stat("new.wav", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    ASSERT_EQ(symlink("victim.wav", "planted.wav"), 0);
    for (const char* name : {"new.wav", "planted.wav"}) {
        SCOPED_TRACE(name);
        const Status made = platform::createExclusively(platform::systemName(name), 0600, file);
        EXPECT_EQ(made.systemCode, EEXIST);
        EXPECT_FALSE(file.isOpen());
    }
    EXPECT_EQ(folder.read("new.wav"), "RIFF");
    EXPECT_FALSE(std::filesystem::exists("victim.wav"));
    umask(mask);
}

// A rename that refuses an existing name, in one step or, where the system
// cannot (EINVAL, ENOSYS), by a second link and the old name removed.
TEST(PosixFiles, ARenameRefusesAnExistingName)
{
    const auto rename = [](const char* to, const char* fault) {
        const ScriptedPlatform faulty("", fault);
        return platform::renameWithoutReplacing(platform::systemName("from"),
                                                platform::systemName(to));
    };
    for (const char* fault : {"", "rename:1:22", "rename:1:38"}) {
        SCOPED_TRACE(fault);
        const TempFolder folder;
        folder.write("from", "new");
        folder.write("taken", "old");
        ASSERT_EQ(symlink("victim", "planted"), 0);
        for (const char* name : {"taken", "planted"}) {
            EXPECT_EQ(rename(name, fault).systemCode, EEXIST) << name;
        }
        EXPECT_EQ(folder.read("from"), "new");
        EXPECT_EQ(folder.read("taken"), "old");
        EXPECT_FALSE(std::filesystem::exists("victim"));
        EXPECT_EQ(rename("to", fault).number, 0);
        EXPECT_EQ(folder.read("to"), "new");
        EXPECT_FALSE(std::filesystem::exists("from"));
    }
}

}  // namespace
