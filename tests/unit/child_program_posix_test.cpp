/*
 * Runs platform::ChildProgram against real processes, with /bin/sh scripts as children, and
 * platform::findProgram against a small tree of folders. A test starts a child, reads its output
 * until a read gives no bytes, and then calls finish to learn how it ended. Leftover children are
 * looked for in /proc. The search test changes PATH for the whole process, so it keeps the old
 * value and sets it again after its rows.
 */
#include "platform/companion_platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_folder.h"

namespace {

// Everything the child writes on its standard output.
std::string readAll(platform::ChildProgram& child)
{
    std::string output;
    unsigned char block[7000];
    for (;;) {
        std::size_t got = 0;
        EXPECT_FALSE(child.read(block, sizeof block, got).failed());
        // No bytes means the end of the output. A failed read that leaves the count at 0 also ends
        // the loop, with the failure already recorded.
        if (got == 0) {
            return output;
        }
        output.append(reinterpret_cast<const char*>(block), got);
    }
}

// The processes, zombies included, whose parent is this one.
std::vector<int> ownChildren()
{
    std::vector<int> found;
    DIR* folder = ::opendir("/proc");
    while (const dirent* entry = ::readdir(folder)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        char text[512] = {};
        // A process can end between the listing and this open; it is then skipped.
        if (FILE* file = std::fopen(("/proc/" + pid + "/stat").c_str(), "r")) {
            const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
            static_cast<void>(std::fclose(file));
            const std::string stat(text, size);
            // The command name stands in parentheses and may hold blanks or parentheses itself, so
            // the last one is sought. A blank, the state letter and a blank follow it: in "7 (sh)
            // S 42" the parent's number starts four characters after the parenthesis.
            const std::size_t close = stat.rfind(')');
            if (close != std::string::npos && std::strtol(stat.c_str() + close + 4, nullptr, 10) == ::getpid()) {
                found.push_back(static_cast<int>(std::strtol(pid.c_str(), nullptr, 10)));
            }
        }
    }
    ::closedir(folder);
    return found;
}

platform::ChildProgram shell(const std::string& script, const std::vector<std::string>& more = {},
                             const platform::File* input = nullptr)
{
    // After -c and the script, sh takes the next word as $0. The second "sh" fills that place, so
    // `more` starts at $1 and "$@" holds just those arguments.
    std::vector<std::string> arguments = {"sh", "-c", script, "sh"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    platform::ChildProgram child;
    EXPECT_FALSE(platform::ChildProgram::start("/bin/sh", arguments, input, child).failed());
    return child;
}

TEST(ChildProgram, TakesEveryArgumentAsItStands)
{
    // printf repeats its format for each argument, so each comes back with a bar after it. The
    // empty last argument shows as the second of the two closing bars.
    platform::ChildProgram child = shell("printf '%s|' \"$@\"", {"a b", "-i", "$(id)", "'q\"", "file:x;y", ""});
    EXPECT_EQ(readAll(child), "a b|-i|$(id)|'q\"|file:x;y||");
    platform::ProgramEnd end;
    ASSERT_FALSE(child.finish(end).failed());
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_FALSE(end.endedEarly);
}

TEST(ChildProgram, ReadsTheInputGivenFromItsStartAndNeitherPipeStopsIt)
{
    const TempFolder folder;
    std::string content;
    // The lines come to 428,890 bytes, far beyond the usual 64 KiB of a Linux pipe, so cat can
    // finish only while its output is being read.
    for (int line = 0; line < 40000; ++line) {
        content += "line " + std::to_string(line) + "\n";
    }
    folder.write("input", content);
    platform::File input;
    ASSERT_FALSE(platform::openForReading("input", input).failed());
    unsigned char skipped[10];
    std::size_t got = 0;
    // Moves the file's position and then puts it back to 0; a child that started after these ten
    // bytes would fail the comparison of the content.
    ASSERT_FALSE(platform::readBlock(input, skipped, sizeof skipped, got).failed());
    ASSERT_FALSE(platform::setFilePosition(input, 0).failed());
    // Far more on standard error than a pipe holds, before and after the
    // output: kept to its first kilobytes, never a hang.
    platform::ChildProgram child =
        shell("head -c 200000 /dev/zero | tr '\\0' e >&2; cat; echo last words >&2; exit 3", {}, &input);
    EXPECT_EQ(readAll(child), content);
    platform::ProgramEnd end;
    ASSERT_FALSE(child.finish(end).failed());
    EXPECT_EQ(end.code, 3);
    // The 200,000 e's are written before "last words", so the 4096 bytes kept are the first ones
    // and hold nothing else.
    EXPECT_EQ(child.errorOutput(), std::string(4096, 'e'));
}

TEST(ChildProgram, OneNotReadToItsEndIsEndedAndReapedAndNoneOutlivesItsObject)
{
    // Taken first, so that children this process already had do not count against the test.
    const std::vector<int> before = ownChildren();
    {
        // With exec, yes takes the place of the shell, so the kill reaches the endless writer
        // itself and not just a parent of it.
        platform::ChildProgram child = shell("echo why >&2; exec yes");
        unsigned char block[10];
        std::size_t got = 0;
        ASSERT_FALSE(child.read(block, sizeof block, got).failed());
        EXPECT_GT(got, 0U);
        platform::ProgramEnd end;
        ASSERT_FALSE(child.finish(end).failed());
        EXPECT_TRUE(end.endedEarly);
        EXPECT_FALSE(end.exited);
        EXPECT_EQ(end.signal, SIGKILL);
        EXPECT_FALSE(child.running());
    }
    {
        // Given up without a word: the object ends it.
        platform::ChildProgram child = shell("exec yes");
        // `moved` is destroyed first and has to end and reap the process; the emptied `child` goes
        // after it.
        platform::ChildProgram moved = std::move(child);
        EXPECT_TRUE(moved.running());
    }
    EXPECT_EQ(ownChildren(), before);
}

TEST(ChildProgram, AProgramThatCannotBeRunEndsWith127)
{
    platform::ChildProgram child;
    // Starting succeeds even though the path does not exist. The failure shows only later, as no
    // output and exit code 127, which shells also use for a command not found.
    ASSERT_FALSE(platform::ChildProgram::start("/nonexistent/ffmpeg", {"ffmpeg"}, nullptr, child).failed());
    EXPECT_EQ(readAll(child), "");
    platform::ProgramEnd end;
    ASSERT_FALSE(child.finish(end).failed());
    EXPECT_EQ(end.code, 127);
}

TEST(FindProgram, SearchesOnlyTheAbsoluteFoldersOfThePath)
{
    const TempFolder folder;
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::mkdir("bin", 0755), 0);
    ASSERT_EQ(::mkdir("plain", 0755), 0);
    // Files written this way get no execute permission. The chmod calls below give it to bin/prog
    // and to the prog in the current folder, which is the bait for an empty or "." entry;
    // plain/prog stays without it.
    folder.write("bin/prog", "#!/bin/sh\n");
    folder.write("plain/prog", "#!/bin/sh\n");
    folder.write("prog", "#!/bin/sh\n");
    ASSERT_EQ(::chmod("bin/prog", 0755), 0);
    ASSERT_EQ(::chmod("prog", 0755), 0);
    const char* saved = std::getenv("PATH");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    const std::string kept = saved != nullptr ? saved : "";
    const std::string bin = std::string{here} + "/bin";
    const std::string plain = std::string{here} + "/plain";
    const struct {
        std::string path;
        const char* found;  // nullptr: none
    } rows[] = {
        {bin, "bin"},
        // The current folder, however named, and a relative one: never.
        {":" + plain, nullptr},
        {".:bin", nullptr},
        // A file that may not be run is passed over.
        {plain + ":" + bin, "bin"},
        {"/nonexistent:" + bin + ":" + plain, "bin"},
        {plain, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        ASSERT_EQ(::setenv("PATH", row.path.c_str(), 1), 0);
        std::string path;
        const bool found = platform::findProgram("prog", path);
        EXPECT_EQ(found, row.found != nullptr);
        if (row.found != nullptr) {
            EXPECT_EQ(path, std::string{here} + "/" + row.found + "/prog");
        }
        // A name with a slash in it is not searched for, though bin/prog can be run from here.
        EXPECT_FALSE(platform::findProgram("bin/prog", path));
    }
    ::setenv("PATH", kept.c_str(), 1);
}

}  // namespace
