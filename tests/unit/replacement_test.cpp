#include "replacement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_file.h"
#include "failures.h"
#include "scripted_platform.h"
#include "temp_folder.h"

namespace {

std::vector<std::string> namesInFolder()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

Failure replaceWith(std::string_view name, std::string_view bytes,
                    Replacing how = Replacing::orRewriteInPlace)
{
    return replaceFileWith(name, bytes, "\r\n", how);
}

TEST(Replacement, TakesTheNameOfAnyCaseAndLeavesNothingElse)
{
    const TempFolder folder;
    folder.write("TONVALE.BAT", "old line\r\n");
    EXPECT_EQ(replaceWith("tonvale.bat", "new\r\n"), success);
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"TONVALE.BAT"});
    EXPECT_EQ(folder.read("TONVALE.BAT"), "new\r\n");

    EXPECT_EQ(replaceWith("fresh.bat", ""), success);
    EXPECT_EQ(folder.read("fresh.bat"), "");
}

TEST(Replacement, LeftUncommittedItLeavesTheOldFileAsItWas)
{
    const TempFolder folder;
    folder.write("tonvale.bat", "old line\r\n");
    {
        Replacement replacement;
        ASSERT_EQ(Replacement::begin("tonvale.bat", Replacing::orRewriteInPlace,
                                     ErrorLocation::commandOpen, replacement),
                  success);
        EXPECT_EQ(replacement.inPlace(), InPlaceReason::none);
        ASSERT_EQ(replacement.reserve(4, ErrorLocation::commandWriteLine), success);
        EXPECT_EQ(replacement.write("half", ErrorLocation::commandWriteLine), success);
        // Until it is committed, the old file is what a reader sees.
        EXPECT_EQ(folder.read("tonvale.bat"), "old line\r\n");
        EXPECT_EQ(namesInFolder().size(), 2U);
    }
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"tonvale.bat"});
    EXPECT_EQ(folder.read("tonvale.bat"), "old line\r\n");
}

TEST(Replacement, MissingFoldersAndFoldersInThePlaceOfTheFileAreRefused)
{
    const TempFolder folder;
    std::filesystem::create_directory("folder.bat");
    EXPECT_EQ(replaceWith("absent/x.bat", "x"), failureAt(76, ErrorLocation::commandOpen));
    EXPECT_EQ(replaceWith("folder.bat", "x"), failureAt(75, ErrorLocation::commandOpen));
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"folder.bat"});
}

TEST(Replacement, AFileOfSeveralLinksIsRewrittenInPlaceAndCutLast)
{
    const TempFolder folder;
    folder.write("real.bat", "@copy a-much-longer-name.wav t.wav\r\n");
    std::filesystem::create_hard_link("real.bat", "hard.bat");
    ReplacementPlan plan;
    ASSERT_EQ(predictReplacement("hard.bat", Replacing::orRewriteInPlace,
                                 ErrorLocation::commandOpen, plan),
              success);
    EXPECT_EQ(plan.inPlace, InPlaceReason::severalLinks);
    // A shorter content leaves nothing of the old one; a longer one takes
    // its room first.
    for (const std::string& content : {std::string("@copy b.wav t.wav\r\n"), "@copy " + std::string(60, 'c') + " t.wav\r\n"}) {
        EXPECT_EQ(replaceWith("hard.bat", content), success);
        EXPECT_EQ(folder.read("hard.bat"), content);
        EXPECT_EQ(folder.read("real.bat"), content);
    }
    EXPECT_EQ(namesInFolder().size(), 2U);
    // Room taken for a longer content and then abandoned before a byte of
    // it is written: the file keeps its length and bytes.
    {
        const std::string before = folder.read("hard.bat");
        Replacement replacement;
        ASSERT_EQ(Replacement::begin("hard.bat", Replacing::orRewriteInPlace,
                                     ErrorLocation::commandOpen, replacement),
                  success);
        ASSERT_EQ(replacement.inPlace(), InPlaceReason::severalLinks);
        ASSERT_EQ(replacement.reserve(200, ErrorLocation::commandWriteLine), success);
        replacement.abandon();
        EXPECT_EQ(folder.read("hard.bat"), before);
    }
    // The list's way never writes in place: it is refused, and nothing
    // changes.
    ASSERT_EQ(predictReplacement("hard.bat", Replacing::neverInPlace, ErrorLocation::commandOpen,
                                 plan)
                  .failed(),
              true);
    EXPECT_EQ(plan.inPlace, InPlaceReason::severalLinks);
    EXPECT_TRUE(replaceWith("hard.bat", "own\r\n", Replacing::neverInPlace).failed());
    EXPECT_NE(folder.read("hard.bat"), "own\r\n");
}

// The steps in their order only: anything else is refused and abandons the
// replacement, leaving the old file as it was.
TEST(Replacement, StepsOutOfOrderAreRefused)
{
    const TempFolder folder;
    folder.write("t.bat", "old\r\n");
    const auto refused = [](Failure failure) { return failure.number == 51; };
    {
        Replacement never;
        EXPECT_TRUE(refused(never.write("x", ErrorLocation::commandWriteLine)));
        EXPECT_TRUE(refused(never.commit(ErrorLocation::commandClose)));
    }
    for (int order = 0; order < 3; ++order) {
        Replacement replacement;
        ASSERT_EQ(Replacement::begin("t.bat", Replacing::orRewriteInPlace,
                                     ErrorLocation::commandOpen, replacement),
                  success);
        Failure failure;
        switch (order) {
        case 0: failure = replacement.write("new\r\n", ErrorLocation::commandWriteLine); break;
        case 1: failure = replacement.commit(ErrorLocation::commandClose); break;
        default:
            ASSERT_EQ(replacement.reserve(5, ErrorLocation::commandWriteLine), success);
            ASSERT_EQ(replacement.write("new\r\n", ErrorLocation::commandWriteLine), success);
            failure = replacement.reserve(9, ErrorLocation::commandWriteLine);
            break;
        }
        EXPECT_TRUE(refused(failure)) << order;
        EXPECT_TRUE(refused(replacement.commit(ErrorLocation::commandClose))) << order;
    }
    EXPECT_EQ(folder.read("t.bat"), "old\r\n");
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"t.bat"});
}

// Every call the command file's replacement makes, made to fail in turn:
// the file is the old one or the new one (in place: a first line that the
// next run reads back), and no new file is left behind.
TEST(Replacement, EveryCallThatFailsLeavesTheOldFileOrTheNew)
{
    const VariantProfile profile = {"t.dat", "t.bat", "t.wav", "banner", "quiet", "t"};
    const std::string oldLine = "@copy old.wav t.wav\r\n";
    const CommandLine line = buildCommandLine(profile, "a-longer-new-name.wav", "", true);
    const std::string newLine = std::string(line.view()) + "\r\n";
    std::vector<std::string> codes = {READ_FAULT, TOO_MANY_FILES};
#ifdef _WIN32
    const std::string interrupted = "none";
#else
    const std::string interrupted = "4";  // EINTR: made again, never reported
    codes.push_back(interrupted);
#endif
    for (const bool inPlace : {false, true}) {
        const TempFolder folder;
        folder.write("t.bat", oldLine);
        if (inPlace) {
            std::filesystem::create_hard_link("t.bat", "other.bat");
        }
        const std::size_t names = namesInFolder().size();
        long calls = 0;
        {
            const ScriptedPlatform counting("");
            ASSERT_EQ(writeCommandFile(profile, line), success);
            calls = testhooks::callsMade();
        }
        ASSERT_GT(calls, 4);
        for (long call = 1; call <= calls; ++call) {
            for (const std::string& code : codes) {
                SCOPED_TRACE("in place " + std::to_string(inPlace) + ", call " +
                             std::to_string(call) + ", code " + code);
                folder.write("t.bat", oldLine);
                Failure failure;
                {
                    const ScriptedPlatform faulty("", ("*:" + std::to_string(call) + ":" + code).c_str());
                    failure = writeCommandFile(profile, line);
                }
                const std::string after = folder.read("t.bat");
                EXPECT_EQ(namesInFolder().size(), names);
                if (code == interrupted || !failure.failed()) {
                    EXPECT_EQ(after, newLine);
                    continue;
                }
                EXPECT_GE(failure.location, ErrorLocation::commandOpen);
                if (!inPlace) {
                    EXPECT_EQ(after, oldLine);
                    continue;
                }
                PreviousChoice previous;
                EXPECT_EQ(readPreviousChoice(profile, previous), success) << after;
                EXPECT_TRUE(previous.view() == "old.wav" || previous.view() == "a-longer-new-name.wav")
                    << after;
            }
        }
    }
}

}  // namespace
