// The replacement where POSIX systems have more to keep: permission bits,
// owners, symbolic links, pipes.

#include "replacement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "failures.h"
#include "scripted_platform.h"
#include "temp_folder.h"

namespace {

Failure replaceWith(std::string_view name, std::string_view bytes,
                    Replacing how = Replacing::orRewriteInPlace)
{
    return replaceFileWith(name, bytes, "\r\n", how);
}

struct stat statusOf(const char* name)
{
    struct stat status {};
    EXPECT_EQ(lstat(name, &status), 0) << name;
    return status;
}

std::size_t namesInFolder()
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("."),
                                                  std::filesystem::directory_iterator()));
}

TEST(PosixReplacement, KeepsThePermissionBitsButNoSetIdBits)
{
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    chmod("t.bat", 06750);
    ASSERT_EQ(replaceWith("t.bat", "new\r\n"), success);
    EXPECT_EQ(statusOf("t.bat").st_mode & 07777, 0750U);
}

TEST(PosixReplacement, AFailureToSetTheBitsKeepsTheOldFile)
{
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    chmod("t.bat", 0640);
    const ScriptedPlatform faulty("", "chmod:1:5");
    EXPECT_EQ(replaceWith("t.bat", "new\r\n"), failureAt(72, ErrorLocation::commandOpen));
    EXPECT_EQ(folder.read("t.bat"), "old\r\n");
    EXPECT_EQ(statusOf("t.bat").st_mode & 07777, 0640U);
    EXPECT_EQ(namesInFolder(), 1U);
}

TEST(PosixReplacement, ASymbolicLinkLeadsToTheFileThatIsReplacedBesideItself)
{
    const TempFolder folder;
    std::filesystem::create_directory("real");
    folder.write("real/t.bat", "old\r\n");
    ASSERT_EQ(symlink("real/t.bat", "link.bat"), 0);
    const ino_t before = statusOf("real/t.bat").st_ino;
    ReplacementPlan plan;
    ASSERT_EQ(planReplacement("LINK.BAT", Replacing::orRewriteInPlace, plan), 0);
    EXPECT_EQ(std::string(plan.target.path.text), "real/t.bat");
    EXPECT_EQ(plan.inPlace, InPlaceReason::none);
    ASSERT_EQ(replaceWith("link.bat", "new\r\n"), success);
    EXPECT_TRUE(S_ISLNK(statusOf("link.bat").st_mode));
    EXPECT_EQ(folder.read("real/t.bat"), "new\r\n");
    EXPECT_NE(statusOf("real/t.bat").st_ino, before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("real"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(PosixReplacement, ADanglingLinkGivesWayToTheNameThatReadingTakes)
{
    // Reading tonvale.bat finds TONVALE.BAT when the link leads nowhere;
    // writing must reach the same file.
    const TempFolder folder;
    folder.write("TONVALE.BAT", "old\r\n");
    ASSERT_EQ(symlink("nowhere/t.bat", "tonvale.bat"), 0);
    ASSERT_EQ(replaceWith("tonvale.bat", "new\r\n"), success);
    EXPECT_EQ(folder.read("TONVALE.BAT"), "new\r\n");
    EXPECT_TRUE(S_ISLNK(statusOf("tonvale.bat").st_mode));
}

TEST(PosixReplacement, AnotherUsersFileKeepsItsOwnerWhenTheRunMayGiveIt)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another user";
    }
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    ASSERT_EQ(chown("t.bat", 65534, 65534), 0);
    Replacement replacement;
    ASSERT_EQ(replacement.begin("t.bat", Replacing::orRewriteInPlace, ErrorLocation::commandOpen),
              success);
    EXPECT_EQ(replacement.inPlace(), InPlaceReason::none);
    ASSERT_EQ(replacement.write("new\r\n", ErrorLocation::commandWriteLine), success);
    ASSERT_EQ(replacement.commit(ErrorLocation::commandClose), success);
    EXPECT_EQ(statusOf("t.bat").st_uid, 65534U);
    EXPECT_EQ(statusOf("t.bat").st_gid, 65534U);
}

TEST(PosixReplacement, APipeIsNeverWaitedFor)
{
    const TempFolder folder;
    ASSERT_EQ(mkfifo("t.wav", 0644), 0);
    // toncopy's way refuses it; the command file's way would write into it
    // in place, but no reader is there, and it does not wait for one.
    EXPECT_EQ(replaceWith("t.wav", "x", Replacing::always), failureAt(75, ErrorLocation::commandOpen));
    EXPECT_EQ(replaceWith("t.wav", "x"), failureAt(57, ErrorLocation::commandOpen));
    EXPECT_EQ(namesInFolder(), 1U);
}

}  // namespace
