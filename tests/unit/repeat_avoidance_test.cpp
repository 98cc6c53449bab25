#include "repeat_avoidance.h"

#include <gtest/gtest.h>

#include <string>

#include "failures.h"
#include "file_slot.h"
#include "scripted_platform.h"
#include "temp_folder.h"

namespace {

const VariantProfile profile = {"t.dat", "t.bat", "t.wav", "banner", "quiet", "t"};

PreviousChoice previousOf(std::string_view entry)
{
    PreviousChoice previous;
    previous.append(entry);
    return previous;
}

TEST(ChoiceStands, OnlyAnExactByteMatchIsARepeat)
{
    EXPECT_FALSE(choiceStands("a.wav", "a.wav"));
    EXPECT_FALSE(choiceStands("", ""));
    EXPECT_TRUE(choiceStands("A.WAV", "a.wav"));
    EXPECT_TRUE(choiceStands("a.wav ", "a.wav"));
    EXPECT_TRUE(choiceStands("", "a.wav"));
    EXPECT_TRUE(choiceStands(std::string_view("a\0", 2), "a"));
}

TEST(OtherEntryCheck, LooksOnlyAtTheEntriesThatCanBeDrawn)
{
    const TempFolder folder;
    bool offers = true;
    Field other;
    folder.write("t.dat", "a.wav\r\na.wav\r\nend\r\nb.wav\r\n\r\n");
    EXPECT_EQ(listOffersOtherEntry(profile, 2, "a.wav", offers, other), success);
    EXPECT_FALSE(offers);
    EXPECT_EQ(listOffersOtherEntry(profile, 2, "A.WAV", offers, other), success);
    EXPECT_TRUE(offers);
    EXPECT_EQ(other.view(), "a.wav");
    // The first entry that differs is kept, for a clock that gives no other.
    folder.write("t.dat", "b.wav\r\nc.wav\r\nd.wav\r\nend\r\n\r\n\r\n");
    EXPECT_EQ(listOffersOtherEntry(profile, 3, "b.wav", offers, other), success);
    EXPECT_TRUE(offers);
    EXPECT_EQ(other.view(), "c.wav");
    EXPECT_FALSE(fileSlotInUse());

    // Cut short since the count pass: 62 at the check's own read, whether
    // the file ends or its end marker comes early.
    for (const char* shorter : {"a.wav\r\n", "a.wav\r\nend\r\n\r\n\r\n"}) {
        folder.write("t.dat", shorter);
        EXPECT_EQ(listOffersOtherEntry(profile, 2, "a.wav", offers, other),
                  stopAt(62, ErrorLocation::checkRead));
        EXPECT_FALSE(fileSlotInUse());
    }
}

// The scripted clock makes every redraw exact: with two entries, ticks 1, 2
// and 3 draw position 2 and tick 4 draws position 1.
TEST(DrawChoice, ARejectedDrawWaitsForTheNextTickAndDrawsAgain)
{
    const TempFolder folder;
    folder.write("t.dat", "a.wav\r\nb.wav\r\nend\r\n\r\n\r\n");
    const ScriptedPlatform clock("1,1,1,4");
    Field chosen;
    EXPECT_EQ(drawChoice(profile, 2, previousOf("b.wav"), chosen), success);
    EXPECT_EQ(chosen.view(), "a.wav");
    EXPECT_FALSE(fileSlotInUse());
}

// Redraws read the list only as often as they must: each row's fault fails
// the first open past the ones its draws need, so one more would show.
TEST(DrawChoice, RedrawsOpenTheListNoMoreThanTheyMust)
{
    const struct {
        const char* what;
        const char* list;
        float count;
        const char* ticks;
        const char* fault;
        const char* previous;
        const char* chosen;
        long clockReadings;  // -1: not counted
    } rows[] = {
        // Draws at ticks 1 (rejected, then the check pass), 2 (position 2
        // again, not read again) and 4: three opens in all.
        {"a position already rejected is not read again", "a.wav\r\nb.wav\r\nend\r\n\r\n\r\n", 2,
         "1,1,1,2,2,2,2,4", "open:4:" TOO_MANY_FILES, "b.wav", "a.wav", -1},
        // No wait for a tick that never comes: the check pass settles it,
        // and the clock is read for the one draw only.
        {"a list of nothing but the repeat gives up at once", "b.wav\r\nb.wav\r\nend\r\n\r\n\r\n", 2,
         "1", "", "b.wav", "b.wav", 3},
        // Tick 1 for ever draws position 2 of three: one pick, one check,
        // then only looks at the clock until the bound. Never the previous
        // choice twice in a row.
        {"a clock that stands still ends the redraws with the entry the check kept",
         "c.wav\r\nb.wav\r\na.wav\r\nend\r\n\r\n\r\n", 3, "1", "open:3:" TOO_MANY_FILES, "b.wav",
         "c.wav", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const TempFolder folder;
        folder.write("t.dat", row.list);
        const ScriptedPlatform clock(row.ticks, row.fault);
        Field chosen;
        EXPECT_EQ(drawChoice(profile, row.count, previousOf(row.previous), chosen), success);
        EXPECT_EQ(chosen.view(), row.chosen);
        if (row.clockReadings >= 0) {
            EXPECT_EQ(testhooks::clockReadings(), row.clockReadings);
        }
    }
}

TEST(DrawChoice, FailuresOfThePassesAreTheirOwn)
{
    const TempFolder folder;
    folder.write("t.dat", "a.wav\r\nb.wav\r\nend\r\n\r\n\r\n");
    {
        const ScriptedPlatform clock("1", "open:1:" TOO_MANY_FILES);
        Field chosen;
        EXPECT_EQ(drawChoice(profile, 2, previousOf("b.wav"), chosen),
                  stopAt(67, ErrorLocation::pickOpen));
    }
    {
        const ScriptedPlatform clock("1", "open:2:" TOO_MANY_FILES);
        Field chosen;
        EXPECT_EQ(drawChoice(profile, 2, previousOf("b.wav"), chosen),
                  stopAt(67, ErrorLocation::checkOpen));
    }
    EXPECT_FALSE(fileSlotInUse());
}

}  // namespace
