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

Status replaceWith(std::string_view name, std::string_view bytes,
                   Replacing how = Replacing::orRewriteInPlace)
{
    Replacement replacement;
    const std::string_view pieces[] = {bytes};
    return replaceWithPieces(replacement, name, pieces, how).status;
}

// The in-place rule, row by row: what the file shows decides first, then
// what its folder says of a new file; only a replacement that may rewrite
// in place does so, the others stop with the reason's number. A change of
// the rule is a change of this table.
TEST(Replacement, TheRuleDecidesByTheFileThenByItsFolder)
{
    using platform::FileKind;
    using platform::NewFileProblem;
    struct Row {
        const char* what;
        bool exists;
        FileKind kind;
        bool severalLinks;
        bool ownerCanBeKept;
        bool guardsCanBeKept;
        NewFileProblem newFile;
        InPlaceReason inPlace;  // with Replacing::orRewriteInPlace
        int refusedWith;        // with Replacing::neverInPlace (0: replaced)
        platform::WriteLock folderLock = platform::WriteLock::none;
    };
    const Row rows[] = {
        {"a plain file", true, FileKind::regular, false, true, true, NewFileProblem::none,
         InPlaceReason::none, 0},
        {"a pipe", true, FileKind::pipe, false, true, true, NewFileProblem::none,
         InPlaceReason::notRegular, ErrorNumber::accessRefused},
        {"a device", true, FileKind::device, false, true, true, NewFileProblem::none,
         InPlaceReason::notRegular, ErrorNumber::accessRefused},
        {"two hard links", true, FileKind::regular, true, true, true, NewFileProblem::none,
         InPlaceReason::severalLinks, ErrorNumber::accessRefused},
        {"an owner a new file cannot have", true, FileKind::regular, false, false, true,
         NewFileProblem::none, InPlaceReason::ownerNotKept, ErrorNumber::accessRefused},
        {"an access list a new file cannot have", true, FileKind::regular, false, true, false,
         NewFileProblem::none, InPlaceReason::guardsNotKept, ErrorNumber::accessRefused},
        {"a folder that refuses a new file", true, FileKind::regular, false, true, true,
         NewFileProblem::noPermission, InPlaceReason::folderRefusesNewFile, ErrorNumber::accessRefused},
        {"a full disk", true, FileKind::regular, false, true, true, NewFileProblem::noRoom,
         InPlaceReason::noRoomForNewFile, ErrorNumber::diskFull},
        {"no new name fits", true, FileKind::regular, false, true, true, NewFileProblem::nameTooLong,
         InPlaceReason::noNewNameFits, platform::nameTooLong().number},
        {"the file before the folder", true, FileKind::regular, true, true, true,
         NewFileProblem::noRoom, InPlaceReason::severalLinks, ErrorNumber::accessRefused},
        {"another failure of the folder", true, FileKind::regular, false, true, true,
         NewFileProblem::other, InPlaceReason::none, 0},
        {"a folder that may only grow", true, FileKind::regular, false, true, true,
         NewFileProblem::none, InPlaceReason::folderOnlyGrows, ErrorNumber::accessRefused,
         platform::WriteLock::appendOnly},
        {"the file before a folder that may only grow", true, FileKind::regular, true, true, true,
         NewFileProblem::none, InPlaceReason::severalLinks, ErrorNumber::accessRefused,
         platform::WriteLock::appendOnly},
        {"a folder that may only grow before a full disk", true, FileKind::regular, false, true,
         true, NewFileProblem::noRoom, InPlaceReason::folderOnlyGrows, ErrorNumber::accessRefused,
         platform::WriteLock::appendOnly},
        {"an unchangeable folder refuses a new file", true, FileKind::regular, false, true, true,
         NewFileProblem::noPermission, InPlaceReason::folderRefusesNewFile,
         ErrorNumber::accessRefused, platform::WriteLock::immutable},
        {"no file, a folder that may only grow: made at its name", false, FileKind::absent, false,
         true, true, NewFileProblem::none, InPlaceReason::folderOnlyGrows,
         ErrorNumber::accessRefused, platform::WriteLock::appendOnly},
        {"no file, a folder that refuses", false, FileKind::absent, false, true, true,
         NewFileProblem::noPermission, InPlaceReason::none, ErrorNumber::accessRefused},
        {"no file, a full disk", false, FileKind::absent, false, true, true, NewFileProblem::noRoom,
         InPlaceReason::none, ErrorNumber::diskFull},
        {"no file, no folder", false, FileKind::absent, false, true, true, NewFileProblem::noFolder,
         InPlaceReason::none, ErrorNumber::pathNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        platform::ReplaceTarget target;
        target.exists = row.exists;
        target.kind = row.kind;
        target.severalLinks = row.severalLinks;
        target.ownerCanBeKept = row.ownerCanBeKept;
        target.guardsCanBeKept = row.guardsCanBeKept;
        target.folderLock = row.folderLock;
        const ReplaceDecision mayRewrite =
            decideReplacement(target, row.newFile, Replacing::orRewriteInPlace);
        EXPECT_EQ(mayRewrite.inPlace, row.inPlace);
        EXPECT_EQ(mayRewrite.refusal.number,
                  row.exists || row.inPlace != InPlaceReason::none ? 0 : row.refusedWith);
        const ReplaceDecision never = decideReplacement(target, row.newFile, Replacing::neverInPlace);
        EXPECT_EQ(never.refusal.number, row.refusedWith);
        // A file that must be new is refused where no new file could go.
        if (!row.exists) {
            EXPECT_EQ(decideReplacement(target, row.newFile, Replacing::asNewFile).refusal.number,
                      row.refusedWith);
        }
    }
    // What the file refuses to be written stops every replacement first.
    platform::ReplaceTarget readOnly;
    readOnly.exists = true;
    readOnly.kind = FileKind::regular;
    readOnly.severalLinks = true;
    readOnly.writeRefusal = failedWith(ErrorNumber::accessRefused);
    EXPECT_EQ(decideReplacement(readOnly, NewFileProblem::none, Replacing::orRewriteInPlace).refusal.number,
              ErrorNumber::accessRefused);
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
        ASSERT_EQ(Replacement::begin("tonvale.bat", Replacing::orRewriteInPlace, replacement),
                  success);
        EXPECT_EQ(replacement.inPlace(), InPlaceReason::none);
        ASSERT_EQ(replacement.reserve(4), success);
        EXPECT_EQ(replacement.write("half"), success);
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
    EXPECT_EQ(replaceWith("absent/x.bat", "x"), failedWith(76));
    EXPECT_EQ(replaceWith("folder.bat", "x"), failedWith(75));
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"folder.bat"});
}

TEST(Replacement, AFileOfSeveralLinksIsRewrittenInPlaceAndCutLast)
{
    const TempFolder folder;
    folder.write("real.bat", "@copy a-much-longer-name.wav t.wav\r\n");
    std::filesystem::create_hard_link("real.bat", "hard.bat");
    ReplacementPlan plan;
    ASSERT_EQ(predictReplacement("hard.bat", Replacing::orRewriteInPlace, plan),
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
        ASSERT_EQ(Replacement::begin("hard.bat", Replacing::orRewriteInPlace, replacement),
                  success);
        ASSERT_EQ(replacement.inPlace(), InPlaceReason::severalLinks);
        ASSERT_EQ(replacement.reserve(200), success);
        replacement.abandon();
        EXPECT_EQ(folder.read("hard.bat"), before);
    }
    // The list's way never writes in place: it is refused, and nothing
    // changes.
    ASSERT_EQ(predictReplacement("hard.bat", Replacing::neverInPlace, plan)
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
    const auto refused = [](Status status) { return status.number == 51; };
    {
        Replacement never;
        EXPECT_TRUE(refused(never.write("x")));
        EXPECT_TRUE(refused(never.commit()));
    }
    for (int order = 0; order < 3; ++order) {
        Replacement replacement;
        ASSERT_EQ(Replacement::begin("t.bat", Replacing::orRewriteInPlace, replacement),
                  success);
        Status failure;
        switch (order) {
        case 0: failure = replacement.write("new\r\n"); break;
        case 1: failure = replacement.commit(); break;
        default:
            ASSERT_EQ(replacement.reserve(5), success);
            ASSERT_EQ(replacement.write("new\r\n"), success);
            failure = replacement.reserve(9);
            break;
        }
        EXPECT_TRUE(refused(failure)) << order;
        EXPECT_TRUE(refused(replacement.commit())) << order;
    }
    EXPECT_EQ(folder.read("t.bat"), "old\r\n");
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"t.bat"});
}

// Every call the command file's replacement makes, made to fail in turn:
// the file is the old one or the new one (in place, until its cut, the new
// one followed by blanks, which the run and toncopy both take), the report
// says which (the old line: an error; the new line: none, or the cut at 18),
// and no new file is left behind.
TEST(Replacement, EveryCallThatFailsLeavesTheOldFileOrTheNew)
{
    const VariantProfile profile = {"t.dat", "t.bat", "t.wav", "banner", "quiet", "t"};
    const CommandLine line = buildCommandLine(profile, "new.wav", "", true);
    const std::string newLine = std::string(line.view()) + "\r\n";
    std::vector<std::string> codes = {READ_FAULT, TOO_MANY_FILES};
#ifdef _WIN32
    const std::string interrupted = "none";
#else
    const std::string interrupted = "4";  // EINTR: made again, never reported
    codes.push_back(interrupted);
#endif
    // The old line shorter, and longer, than the new one; and a file
    // whose padding takes more than one write.
    for (const std::string& oldLine :
         {std::string("@copy o.wav t.wav\r\n"), "@copy " + std::string(40, 'o') + " t.wav\r\n",
          "@copy o.wav t.wav\r\n" + std::string(9000, 'o') + "\r\n"}) {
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
            const std::string padded =
                newLine + std::string(oldLine.size() > newLine.size() ? oldLine.size() - newLine.size() : 0, ' ');
            for (long call = 1; call <= calls; ++call) {
                for (const std::string& code : codes) {
                    std::string trace = "old " + oldLine;
                    trace += inPlace ? "in place 1" : "in place 0";
                    trace += ", call " + std::to_string(call);
                    trace += ", code " + code;
                    SCOPED_TRACE(trace);
                    folder.write("t.bat", oldLine);
                    StepResult result;
                    {
                        const ScriptedPlatform faulty("", ("*:" + std::to_string(call) + ":" + code).c_str());
                        result = writeCommandFile(profile, line);
                    }
                    const std::string after = folder.read("t.bat");
                    EXPECT_EQ(namesInFolder().size(), names);
                    if (code == interrupted || !result.failed()) {
                        EXPECT_EQ(after, newLine);
                        continue;
                    }
                    EXPECT_GE(result.location, ErrorLocation::commandOpen);
                    if (after == oldLine) {
                        continue;
                    }
                    // Only in place, and only at the cut, is the new line
                    // left with the error.
                    EXPECT_TRUE(inPlace);
                    EXPECT_EQ(result.location, ErrorLocation::commandClose);
                    EXPECT_TRUE(after == newLine || after == padded) << after.substr(0, 200);
                }
            }
        }
    }
}

}  // namespace
