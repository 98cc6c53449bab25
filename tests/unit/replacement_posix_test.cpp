// The replacement where POSIX systems have more to keep: permission bits,
// owners, symbolic links, pipes.

#include "replacement.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "failures.h"
#include "platform/companion_platform.h"
#include "scripted_platform.h"
#include "temp_folder.h"

namespace {

Status replaceWith(std::string_view name, std::string_view bytes,
                   Replacing how = Replacing::orRewriteInPlace)
{
    Replacement replacement;
    const std::string_view pieces[] = {bytes};
    return replaceWithPieces(replacement, name, pieces, how).status;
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
    EXPECT_EQ(replaceWith("t.bat", "new\r\n"), failedWith(72));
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
    ASSERT_EQ(predictReplacement("LINK.BAT", Replacing::orRewriteInPlace, plan),
              success);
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
    ASSERT_EQ(Replacement::begin("t.bat", Replacing::orRewriteInPlace, replacement),
              success);
    EXPECT_EQ(replacement.inPlace(), InPlaceReason::none);
    ASSERT_EQ(replacement.reserve(5), success);
    ASSERT_EQ(replacement.write("new\r\n"), success);
    ASSERT_EQ(replacement.commit(), success);
    EXPECT_EQ(statusOf("t.bat").st_uid, 65534U);
    EXPECT_EQ(statusOf("t.bat").st_gid, 65534U);
}

TEST(PosixReplacement, APipeIsNeverWaitedFor)
{
    const TempFolder folder;
    ASSERT_EQ(mkfifo("t.wav", 0644), 0);
    // The list's way refuses it; the others would write into it in place,
    // but no reader is there, and they do not wait for one.
    EXPECT_TRUE(replaceWith("t.wav", "x", Replacing::neverInPlace).failed());
    EXPECT_EQ(replaceWith("t.wav", "x"), failedWith(57));
    EXPECT_EQ(namesInFolder(), 1U);
}

// A file that did not exist when the replacement began takes no name that
// somebody made before its commit: neither a link planted there, which is
// never written through, nor a file, which stays theirs.
TEST(PosixReplacement, ANameMadeBeforeTheCommitIsNotTaken)
{
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        const TempFolder folder;
        Replacement replacement;
        ASSERT_EQ(Replacement::begin("t.wav", Replacing::orRewriteInPlace, replacement),
                  success);
        ASSERT_EQ(replacement.reserve(3), success);
        ASSERT_EQ(replacement.write("new"), success);
        if (link) {
            ASSERT_EQ(symlink("victim.wav", "t.wav"), 0);
        } else {
            folder.write("t.wav", "theirs");
        }
        EXPECT_EQ(replacement.commit(),
                  failedWith(51));
        if (link) {
            EXPECT_TRUE(S_ISLNK(statusOf("t.wav").st_mode));
            EXPECT_FALSE(std::filesystem::exists("victim.wav"));
        } else {
            EXPECT_EQ(folder.read("t.wav"), "theirs");
        }
        EXPECT_EQ(namesInFolder(), 1U);
    }
}

// A file that must be new is made at its own name: anything there, a link
// that leads nowhere included, refuses it before anything is written, and
// the prediction says the same.
TEST(PosixReplacement, AFileThatMustBeNewTakesNoExistingName)
{
    const TempFolder folder;
    folder.write("file.wav", "old");
    ASSERT_EQ(symlink("victim.wav", "dangling.wav"), 0);
    ASSERT_EQ(symlink("file.wav", "link.wav"), 0);
    for (const char* name : {"file.wav", "dangling.wav", "link.wav"}) {
        SCOPED_TRACE(name);
        ReplacementPlan plan;
        EXPECT_EQ(predictReplacement(name, Replacing::asNewFile, plan),
                  failedWith(51));
        EXPECT_EQ(replaceWith(name, "new", Replacing::asNewFile),
                  failedWith(51));
    }
    EXPECT_EQ(folder.read("file.wav"), "old");
    EXPECT_FALSE(std::filesystem::exists("victim.wav"));
    EXPECT_EQ(namesInFolder(), 3U);
    ASSERT_EQ(replaceWith("new.wav", "new\r\n", Replacing::asNewFile), success);
    EXPECT_EQ(folder.read("new.wav"), "new\r\n");
}

// Another user's link in a sticky folder that others may write is not
// followed: the file it leads to is never written, in place or replaced.
TEST(PosixReplacement, AnotherUsersLinkInASharedFolderIsNeverWritten)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a link to another user";
    }
    const TempFolder folder;
    std::filesystem::create_directory("private");
    folder.write("private/t.bat", "old\r\n");
    std::filesystem::create_directory("shared");
    ASSERT_EQ(chmod("shared", 01777), 0);
    ASSERT_EQ(symlink("../private/t.bat", "shared/t.bat"), 0);
    ASSERT_EQ(lchown("shared/t.bat", 65534, 65534), 0);
    ASSERT_EQ(link("private/t.bat", "private/second.bat"), 0);  // in place, were it followed
    for (const Replacing how : {Replacing::orRewriteInPlace, Replacing::neverInPlace}) {
        ReplacementPlan plan;
        EXPECT_EQ(predictReplacement("shared/t.bat", how, plan),
                  failedWith(75));
        EXPECT_EQ(replaceWith("shared/t.bat", "new\r\n", how),
                  failedWith(75));
    }
    EXPECT_EQ(folder.read("private/t.bat"), "old\r\n");
    EXPECT_TRUE(S_ISLNK(statusOf("shared/t.bat").st_mode));
}

// No write bit at all is read-only for every user, root too: the file is
// never written, in place or by a new file.
TEST(PosixReplacement, AFileWithNoWriteBitIsNeverWritten)
{
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    chmod("t.bat", 0444);
    for (const Replacing how : {Replacing::orRewriteInPlace, Replacing::neverInPlace}) {
        EXPECT_EQ(replaceWith("t.bat", "new\r\n", how), failedWith(75));
    }
    EXPECT_EQ(folder.read("t.bat"), "old\r\n");
    EXPECT_EQ(namesInFolder(), 1U);
}

// Access lists, run through the system's own tools where the file system
// keeps them.
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What the rule knows before anything is written, and what the replacement
// then meets, the same: a file that may only grow or never change is
// refused for root too (75, before any new file is made), the full device
// takes no byte (61 at the write), and a link into a missing folder has
// nowhere to put a new file (76).
TEST(PosixReplacement, WhatTheRuleForeseesIsWhatTheReplacementMeets)
{
    const TempFolder folder;
    struct Row {
        const char* name;
        const char* lay;  // a chattr flag, or the link's bytes
        int predicted;
        platform::WriteLock lock;
        int writesMeet;
        int met;
    };
    const Row rows[] = {
        {"append.bat", "+a", 75, platform::WriteLock::appendOnly, 0, 75},
        {"fixed.bat", "+i", 75, platform::WriteLock::immutable, 0, 75},
        {"full.bat", "/dev/full", 0, platform::WriteLock::none, 61, 61},
        {"dangling.bat", "nowhere/t.bat", 76, platform::WriteLock::none, 0, 76},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool attribute = row.lay[0] == '+';
        if (attribute) {
            folder.write(row.name, "old\r\n");
            if (!run(std::string{"chattr "} + row.lay + " " + row.name)) {
                std::printf("chattr %s is refused here: that row is left out\n", row.lay);
                continue;
            }
        } else {
            ASSERT_EQ(symlink(row.lay, row.name), 0);
        }
        ReplacementPlan plan;
        EXPECT_EQ(predictReplacement(row.name, Replacing::orRewriteInPlace, plan).number,
                  row.predicted);
        EXPECT_EQ(plan.target.writeLock, row.lock);
        EXPECT_EQ(plan.target.writesMeet.number, row.writesMeet);
        const std::size_t names = namesInFolder();
        EXPECT_EQ(replaceWith(row.name, "new\r\n").number, row.met);
        EXPECT_EQ(namesInFolder(), names);
        if (attribute) {
            EXPECT_EQ(folder.read(row.name), "old\r\n");
            EXPECT_TRUE(run(std::string{"chattr -"} + (row.lay + 1) + " " + row.name));
        }
    }
}

std::string accessList(const char* name)
{
    std::string text;
    if (FILE* pipe = popen(("getfacl -cpn " + std::string{name} + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            text += buffer;
        }
        pclose(pipe);
    }
    return text;
}

// A file's access list is kept, never widened: the mask that narrows the
// group stays, and so does a named user's entry. In a folder whose default
// list would give the new file rights the old one lacked, the new file gets
// the old one's list all the same.
TEST(PosixReplacement, AccessListsAreKeptAndNeverWidened)
{
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    chmod("t.bat", 0640);
    if (!run("setfacl -m u:65534:r--,g::r--,m::rw- t.bat")) {
        GTEST_SKIP() << "no setfacl, or no access lists on this file system";
    }
    const std::string before = accessList("t.bat");
    ASSERT_NE(before.find("user:65534:r--"), std::string::npos) << before;
    ASSERT_EQ(replaceWith("t.bat", "new\r\n"), success);
    EXPECT_EQ(folder.read("t.bat"), "new\r\n");
    EXPECT_EQ(accessList("t.bat"), before);

    // A folder default that would add a named user and widen the group.
    folder.write("plain.bat", "old\r\n");
    chmod("plain.bat", 0600);
    const std::string plainBefore = accessList("plain.bat");
    ASSERT_TRUE(run("setfacl -d -m u:65534:rwx,g::rwx,o::rwx ."));
    ASSERT_EQ(replaceWith("plain.bat", "new\r\n"), success);
    EXPECT_EQ(accessList("plain.bat"), plainBefore);
    EXPECT_EQ(statusOf("plain.bat").st_mode & 07777, 0600U);
    EXPECT_EQ(namesInFolder(), 2U);
}

// Each call on the attributes refused in turn (EPERM): the file keeps its
// list whatever happens, as the old file or rewritten in place, and no new
// file is left behind. Its guards are never given up for a new file.
TEST(PosixReplacement, AListThatCannotBeCopiedIsKeptInPlace)
{
    const TempFolder folder;
    folder.write("t.bat", "an old line\r\n");
    chmod("t.bat", 0640);
    if (!run("setfacl -m u:65534:r-- t.bat")) {
        GTEST_SKIP() << "no setfacl, or no access lists on this file system";
    }
    const std::string before = accessList("t.bat");
    bool rewrittenInPlace = false;
    for (int call = 1; call <= 12; ++call) {
        SCOPED_TRACE("xattr call " + std::to_string(call));
        folder.write("t.bat", "an old line\r\n");
        const ino_t inode = statusOf("t.bat").st_ino;
        Status failure;
        {
            const ScriptedPlatform faulty("", ("xattr:" + std::to_string(call) + ":1").c_str());
            failure = replaceWith("t.bat", "new\r\n");
        }
        EXPECT_EQ(folder.read("t.bat"), failure.failed() ? "an old line\r\n" : "new\r\n");
        EXPECT_EQ(accessList("t.bat"), before);
        EXPECT_EQ(namesInFolder(), 1U);
        rewrittenInPlace = rewrittenInPlace || (!failure.failed() && statusOf("t.bat").st_ino == inode);
    }
    EXPECT_TRUE(rewrittenInPlace);
}

// A copy of a sound (a converted one) may be read by no one who may not
// read its source: it takes the source's bits and access list, not the
// folder's default, whatever the old file in its place had.
TEST(PosixReplacement, ACopyHasNoMoreReadersThanItsSource)
{
    const TempFolder folder;
    const bool lists = run("setfacl -m u:65534:--- .") && run("setfacl -b .");
    const struct {
        const char* what;
        mode_t mode;
        const char* accessList;  // given to the source with setfacl, or nullptr
        bool folderDefault;      // the folder's default list would widen a new file
        bool oldCopy;            // an old copy, readable by all, stands at the name
        mode_t copyMode;
    } rows[] = {
        {"private", 0600, nullptr, false, false, 0600},
        {"the group's", 0640, nullptr, false, false, 0640},
        {"everyone's", 0644, nullptr, false, false, 0644},
        {"private, an old copy readable by all in its place", 0600, nullptr, false, true, 0600},
        {"a named user refused", 0644, "u:65534:---", false, false, 0644},
        {"private, the folder's default widens", 0600, nullptr, true, false, 0600},
        {"a named user refused, the folder's default widens", 0640, "u:65534:---", true, false, 0640},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if ((row.accessList != nullptr || row.folderDefault) && !lists) {
            continue;  // no access lists on this file system
        }
        ASSERT_TRUE(run("setfacl -b -k ."));
        std::filesystem::remove("copy.wav");
        folder.write("source.flac", "the source's bytes");
        chmod("source.flac", row.mode);
        if (row.accessList != nullptr) {
            ASSERT_TRUE(run(std::string{"setfacl -m "} + row.accessList + " source.flac"));
        }
        if (row.oldCopy) {
            folder.write("copy.wav", "an old copy");
            chmod("copy.wav", 0644);
        }
        if (row.folderDefault) {
            ASSERT_TRUE(run("setfacl -d -m u:65534:rwx,g::rwx,o::rwx ."));
        }
        platform::File source;
        ASSERT_EQ(platform::openForReading("source.flac", source), success);
        Replacement copy;
        ASSERT_EQ(Replacement::beginCopy("copy.wav", source, row.oldCopy ? Replacing::neverInPlace : Replacing::asNewFile,
                                         copy),
                  success);
        EXPECT_FALSE(copy.readersNarrowed());
        ASSERT_EQ(copy.reserve(4), success);
        ASSERT_EQ(copy.write("copy"), success);
        ASSERT_EQ(copy.commit(), success);
        EXPECT_EQ(folder.read("copy.wav"), "copy");
        EXPECT_EQ(statusOf("copy.wav").st_mode & 07777, row.copyMode);
        std::string sourceList = accessList("source.flac");
        std::string copyList = accessList("copy.wav");
        // The lists name their files.
        sourceList.erase(0, sourceList.find('\n') + 1);
        copyList.erase(0, copyList.find('\n') + 1);
        EXPECT_EQ(copyList, sourceList);
    }
    ASSERT_TRUE(run("setfacl -b -k ."));
    // A copy's readers are its own: never an old file's, rewritten in place.
    platform::File source;
    ASSERT_EQ(platform::openForReading("source.flac", source), success);
    Replacement copy;
    EXPECT_TRUE(Replacement::beginCopy("copy.wav", source, Replacing::orRewriteInPlace, copy).failed());
}

// A writer of its own (a sound library) writes and seeks in the file the
// replacement hands it; the commit cuts it where that writer ended, on a new
// file and in place alike.
TEST(PosixReplacement, AWriterOfItsOwnGetsTheFileAndTheCommitCutsAtItsEnd)
{
    const TempFolder folder;
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "a new file");
        folder.write("t.wav", std::string(100, 'o'));
        if (inPlace) {
            std::filesystem::remove("other.wav");
            ASSERT_EQ(link("t.wav", "other.wav"), 0);
        }
        Replacement replacement;
        ASSERT_EQ(Replacement::begin("t.wav", Replacing::orRewriteInPlace, replacement), success);
        EXPECT_EQ(replacement.inPlace() != InPlaceReason::none, inPlace);
        EXPECT_TRUE(replacement.commitWritten(0).failed());  // no room taken yet
        ASSERT_EQ(Replacement::begin("t.wav", Replacing::orRewriteInPlace, replacement), success);
        ASSERT_EQ(replacement.reserve(12), success);
        // Samples first, then the header over the start, as libsndfile
        // writes a file whose sizes it learns at the end.
        ASSERT_EQ(platform::setFilePosition(replacement.file(), 0), success);
        ASSERT_EQ(platform::writeAll(replacement.file(), "....samples", 11), success);
        ASSERT_EQ(platform::setFilePosition(replacement.file(), 0), success);
        ASSERT_EQ(platform::writeAll(replacement.file(), "HEAD", 4), success);
        EXPECT_NE(replacement.fileName(), "");
        ASSERT_EQ(replacement.commitWritten(11), success);
        EXPECT_EQ(folder.read("t.wav"), "HEADsamples");
        EXPECT_EQ(namesInFolder(), inPlace ? 2U : 1U);
    }
}

// Copies committed in one batch: each cut and flushed before any is
// renamed, each whole under its name or absent; one abandoned on the way,
// by a failure or by the end of its owner, leaves nothing behind; a step
// out of order is refused. In place, there is no batch: the prepare is
// the whole commit, and the later steps change nothing.
TEST(PosixReplacement, CopiesPreparedTogetherAreFlushedThenRenamed)
{
    const TempFolder folder;
    folder.write("old.wav", std::string(100, 'o'));
    ASSERT_EQ(link("old.wav", "other.wav"), 0);
    const char* const names[] = {"a.wav", "b.wav", "c.wav", "old.wav"};
    std::vector<std::unique_ptr<Replacement>> copies;
    for (const char* name : names) {
        // A thread's next copy begins once its last is prepared: its mark
        // is the thread's until then.
        copies.push_back(std::make_unique<Replacement>());
        Replacement& copy = *copies.back();
        ASSERT_EQ(Replacement::begin(name, Replacing::orRewriteInPlace, copy), success) << name;
        ASSERT_EQ(copy.reserve(64), success);
        ASSERT_EQ(platform::writeAll(copy.file(), name, 5), success);
        if (copies.size() == 2) {
            copies.back().reset();  // abandoned before its prepare: nothing of it stays
        } else {
            ASSERT_EQ(copy.prepareCommit(5), success);
        }
    }
    {
        Replacement early;
        ASSERT_EQ(Replacement::begin("d.wav", Replacing::asNewFile, early), success);
        ASSERT_EQ(early.reserve(1), success);
        EXPECT_TRUE(early.flushPrepared().failed()) << "flushed before it is prepared";
        EXPECT_TRUE(early.putPrepared().failed());
    }
    EXPECT_EQ(folder.read("old.wav"), "old.w") << "in place: committed at once";
    EXPECT_FALSE(std::filesystem::exists("a.wav")) << "no name before its rename";
    ASSERT_EQ(copies[0]->flushPrepared(), success);
    ASSERT_EQ(copies[3]->flushPrepared(), success);
    copies[2].reset();  // abandoned after its prepare
    for (std::size_t at : {0U, 3U}) {
        ASSERT_EQ(copies[at]->putPrepared(), success);
    }
    EXPECT_EQ(folder.read("a.wav"), "a.wav");
    EXPECT_FALSE(std::filesystem::exists("b.wav"));
    EXPECT_FALSE(std::filesystem::exists("c.wav"));
    EXPECT_EQ(namesInFolder(), 3U);
    EXPECT_EQ(platform::flushFolderOf(platform::systemName("a.wav")), success);
}

// A name so long that no name beside it fits the folder's limit for one
// name: the file is rewritten in place, as the prediction says; one that
// does not exist yet cannot be made.
TEST(PosixReplacement, WhereNoNewNameFitsTheFileIsRewrittenInPlace)
{
    const TempFolder folder;
    const std::string name(240, 'n');
    folder.write(name, "an old line\r\n");
    const ino_t inode = statusOf(name.c_str()).st_ino;
    ReplacementPlan plan;
    ASSERT_EQ(predictReplacement(name, Replacing::orRewriteInPlace, plan), success);
    EXPECT_EQ(plan.inPlace, InPlaceReason::noNewNameFits);
    ASSERT_EQ(replaceWith(name, "new\r\n"), success);
    EXPECT_EQ(folder.read(name), "new\r\n");
    EXPECT_EQ(statusOf(name.c_str()).st_ino, inode);
    const Status never = replaceWith(name, "x\r\n", Replacing::neverInPlace);
    EXPECT_EQ(never.systemCode, ENAMETOOLONG);
    const Status absent = replaceWith(std::string(240, 'm'), "x\r\n");
    EXPECT_EQ(absent.systemCode, ENAMETOOLONG);
    EXPECT_EQ(folder.read(name), "new\r\n");
    EXPECT_EQ(namesInFolder(), 1U);
}

}  // namespace
