#include "companion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failures.h"
#include "field_reader.h"
#include "list_file.h"
#include "temp_folder.h"

namespace {

const VariantProfile profile = {"t.dat", "t.bat", "t.wav", "banner", "quiet"};

// Writes the list as tonlist writes it and reads it back as a run does.
void expectReadBackAsWritten(const std::vector<std::string>& entries, const std::string& directory,
                             bool quiet)
{
    const TempFolder folder;
    folder.write("t.dat", companion::listFileContent(entries, directory, quiet));
    EntryWalk reader;
    ListHeader header;
    ASSERT_EQ(readListHeader(profile, reader, header), success);
    ASSERT_EQ(reader.finish(ErrorLocation::listClose), success);
    EXPECT_EQ(header.entryCount, static_cast<float>(entries.size()));
    EXPECT_EQ(header.directoryLine.view(), directory);
    EXPECT_EQ(header.optionLine.view(), quiet ? "quiet" : "");
    for (std::size_t position = 1; position <= entries.size(); ++position) {
        Field entry;
        ASSERT_EQ(readEntry(profile, static_cast<float>(position), entry), success);
        EXPECT_EQ(entry.view(), entries[position - 1]);
    }
}

// Every name that passes the rules, one for each byte a file name can hold
// and at the longest length allowed, reads back exactly as it was written,
// and so does every directory line.
TEST(ListFileContent, EveryNameTheRulesAcceptReadsBackAsWritten)
{
    std::vector<std::string> accepted;
    std::string directory;
    for (int code = 1; code < 256; ++code) {
        const char byte = static_cast<char>(code);
        const std::string name = std::string("a") + byte + "b.wav";
        if (companion::nameProblem(name) == companion::NameProblem::none) {
            accepted.push_back(name);
        }
        const std::string leading = std::string(1, byte) + "x.wav";
        if (companion::nameProblem(leading) == companion::NameProblem::none) {
            accepted.push_back(leading);
        }
        if (companion::directoryProblem(std::string(1, byte) + "d/") == companion::NameProblem::none) {
            directory += byte;
        }
    }
    accepted.push_back(std::string(245, 'n') + ".wav");
    EXPECT_EQ(companion::nameProblem(accepted.back()), companion::NameProblem::none);
    // Most bytes pass; what is refused is refused for a reason below.
    EXPECT_GT(accepted.size(), 400U);
    for (const bool quiet : {false, true}) {
        expectReadBackAsWritten(accepted, directory.substr(0, 254) + "/", quiet);
        expectReadBackAsWritten(accepted, "", quiet);
    }
}

TEST(NameRules, RefuseWhatARunOrACopyCannotTake)
{
    using companion::NameProblem;
    const struct {
        std::string name;
        NameProblem problem;
    } rows[] = {
        {"bell.wav", NameProblem::none},
        {"sounds/bell.wav", NameProblem::none},
        {"", NameProblem::empty},
        {"my song.wav", NameProblem::blank},
        {"a,b.wav", NameProblem::comma},
        {"q\"x.wav", NameProblem::quote},
        {"tab\tx.wav", NameProblem::controlByte},
        {"line\r.wav", NameProblem::controlByte},
        {"sub\x1a.wav", NameProblem::controlByte},
        {"50%.wav", NameProblem::shellSpecial},
        {"rock&roll.wav", NameProblem::shellSpecial},
        {"a^b.wav", NameProblem::shellSpecial},
        {"a|b.wav", NameProblem::shellSpecial},
        {"a<b.wav", NameProblem::shellSpecial},
        {"a>b.wav", NameProblem::shellSpecial},
        {"(a).wav", NameProblem::shellSpecial},
        {"hey!.wav", NameProblem::shellSpecial},
        {"/srv/bell.wav", NameProblem::leadingSlash},
        {std::string(246, 'n') + ".wav", NameProblem::tooLong},
        {"end", NameProblem::endMarker},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(companion::nameProblem(row.name), row.problem) << row.name;
        EXPECT_FALSE(companion::nameProblemText(row.problem).empty() && row.problem != NameProblem::none);
    }
    // A directory may be a Unix path, and as long as a field.
    EXPECT_EQ(companion::directoryProblem("/srv/sounds/"), NameProblem::none);
    EXPECT_EQ(companion::directoryProblem(std::string(255, 'd')), NameProblem::none);
    EXPECT_EQ(companion::directoryProblem(std::string(256, 'd')), NameProblem::tooLong);
    EXPECT_EQ(companion::directoryProblem("My Sounds/"), NameProblem::blank);
}

TEST(SoundNames, EndInASoundExtensionInAnyCase)
{
    for (const char* name : {"a.wav", "B.WAV", "c.Ogg", "d.oga", "e.mp3", "f.FLAC", "g.opus"}) {
        EXPECT_TRUE(companion::isSoundName(name)) << name;
    }
    for (const char* name : {".wav", "a.wave", "a.txt", "wav", "a.wav.bak", "mp3"}) {
        EXPECT_FALSE(companion::isSoundName(name)) << name;
    }
}

}  // namespace
