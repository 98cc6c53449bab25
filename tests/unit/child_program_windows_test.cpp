/*
 * Runs platform::ChildProgram and platform::findProgram on Windows, with cmd as the child and its
 * path found by findProgram itself. Each child is read, wholly or in part, before finish reports
 * how it ended.
 */
#include "platform/companion_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string readAll(platform::ChildProgram& child)
{
    std::string output;
    unsigned char block[512];
    for (;;) {
        std::size_t got = 0;
        EXPECT_FALSE(child.read(block, sizeof block, got).failed());
        if (got == 0) {
            return output;
        }
        output.append(reinterpret_cast<const char*>(block), got);
    }
}

std::string cmdPath()
{
    std::string path;
    EXPECT_TRUE(platform::findProgram("cmd", path));
    return path;
}

TEST(ChildProgram, RunsAProgramFromItsPathAndReadsItsOutputAndItsEnd)
{
    platform::ChildProgram child;
    // No blank stands before the first &&, since echo would print it and the output would no
    // longer be exactly "a b" and CR LF.
    ASSERT_FALSE(platform::ChildProgram::start(cmdPath(), {"cmd", "/c", "echo a b&&echo why 1>&2&&exit 3"},
                                               nullptr, child)
                     .failed());
    EXPECT_EQ(readAll(child), "a b\r\n");
    platform::ProgramEnd end;
    ASSERT_FALSE(child.finish(end).failed());
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 3);
    // Only three characters are compared, because echo also prints the blank before 1>&2 and a
    // line end.
    EXPECT_EQ(child.errorOutput().substr(0, 3), "why");
}

TEST(ChildProgram, OneNotReadToItsEndIsEnded)
{
    platform::ChildProgram child;
    // Counting from 0 to 1 in steps of 0 never arrives, so the child writes until it is ended.
    ASSERT_FALSE(platform::ChildProgram::start(cmdPath(), {"cmd", "/c", "for /l %i in (0,0,1) do @echo y"},
                                               nullptr, child)
                     .failed());
    unsigned char block[10];
    std::size_t got = 0;
    ASSERT_FALSE(child.read(block, sizeof block, got).failed());
    EXPECT_GT(got, 0U);
    platform::ProgramEnd end;
    ASSERT_FALSE(child.finish(end).failed());
    EXPECT_TRUE(end.endedEarly);
    EXPECT_FALSE(child.running());
}

TEST(FindProgram, NeverSearchesTheCurrentFolderOrARelativeOne)
{
    const char* saved = std::getenv("PATH");
    const std::string kept = saved != nullptr ? saved : "";
    std::string path;
    // Every entry here is relative. The same name is found once the old PATH is back, so the
    // refusal comes from these entries and not from a missing cmd.
    _putenv_s("PATH", ".;system32;windows\\system32");
    EXPECT_FALSE(platform::findProgram("cmd", path));
    _putenv_s("PATH", kept.c_str());
    EXPECT_TRUE(platform::findProgram("cmd", path));
    EXPECT_FALSE(platform::findProgram("..\\cmd", path));
}

}  // namespace
