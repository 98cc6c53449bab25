/*
 * Pins down the single rule by which a sound is listed, copied or left out, by passing
 * hand-written facts to decideListing and comparing the answer with the expected Listing. No sound
 * file is opened and nothing is converted: each case is just a set of facts, so a combination that
 * would be awkward to stage on disk costs one row. Rows are independent of each other, and many
 * set two facts that pull in different directions, which fixes which of them decides.
 */
#include "companions/tonlist_sounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sound::CopyOrigin;
using tonlist::decideListing;
using tonlist::Listing;
using tonlist::ListingFacts;

namespace {

// A change of what tonlist lists is a change of this table.
TEST(TonlistListing, EachSoundIsListedCopiedOrLeftOutByOneRule)
{
    struct Row {
        std::string what;
        // Names only what departs from the defaults of ListingFacts, so changing a default there
        // changes the meaning of the rows that omit that field. Designated initializers must
        // follow the order in which the fields are declared, and the type has to stay an aggregate
        // for them to compile.
        ListingFacts facts;
        Listing listing;
    };
    // Neighbouring rows often differ in one fact, which shows what that fact decides. With
    // converting set and listable false, copyCouldPlay turns noCopyWouldPlay into copied. With
    // level set, longerThanAsked turns measuredFirst into copied, while madeSo turns it into
    // listed. When adding a fact, add such a pair, and a row where it competes with an existing
    // one.
    const std::vector<Row> rows = {
        {"a plain sound", {}, Listing::listed},
        // Copies of ours, which their source decides for.
        {"not converting: the first copy, outdated or not", {.claimed = true, .origin = CopyOrigin::outdated, .firstCopy = true},
         Listing::listed},
        {"not converting: another copy", {.claimed = true, .origin = CopyOrigin::current}, Listing::anotherCopy},
        {"not converting: a copy that no longer plays still stands",
         {.listable = false, .claimed = true, .origin = CopyOrigin::current, .firstCopy = true}, Listing::listed},
        {"converting: the first current copy",
         {.converting = true, .claimed = true, .origin = CopyOrigin::current, .firstCopy = true}, Listing::listed},
        {"converting: another current copy", {.converting = true, .claimed = true, .origin = CopyOrigin::current},
         Listing::anotherCopy},
        {"converting: a current copy that no longer plays, first or not",
         {.converting = true, .listable = false, .claimed = true, .origin = CopyOrigin::current, .firstCopy = true},
         Listing::copyNoLongerPlays},
        {"converting plainly: a first copy from before 1.3.0",
         {.converting = true, .claimed = true, .origin = CopyOrigin::earlierRelease, .firstCopy = true},
         Listing::listed},
        {"converting plainly: another copy from before 1.3.0",
         {.converting = true, .claimed = true, .origin = CopyOrigin::earlierRelease}, Listing::anotherCopy},
        {"converting with settings: a copy from before 1.3.0 is kept, not listed",
         {.converting = true, .plainSettings = false, .claimed = true, .origin = CopyOrigin::earlierRelease,
          .firstCopy = true},
         Listing::earlierCopyKept},
        {"converting: an outdated copy", {.converting = true, .claimed = true, .origin = CopyOrigin::outdated, .firstCopy = true},
         Listing::bySource},
        // The sounds themselves.
        {"a copy of ours is listed before what it holds is weighed",
         {.converting = true, .listable = false, .copyListed = true, .nameUsable = false}, Listing::copyListedInstead},
        {"not converting: a format the players do not take", {.listable = false}, Listing::notListedAsItIs},
        {"not converting: its format is told before its name", {.listable = false, .nameUsable = false},
         Listing::notListedAsItIs},
        {"converting: a format whose copy plays", {.converting = true, .listable = false, .copyCouldPlay = true},
         Listing::copied},
        {"converting: a format whose copy would not play", {.converting = true, .listable = false},
         Listing::noCopyWouldPlay},
        {"not converting: a name that cannot stand", {.nameUsable = false}, Listing::nameUnusable},
        {"converting: a name that cannot stand", {.converting = true, .nameUsable = false}, Listing::copied},
        {"converting --seconds: longer than asked", {.converting = true, .plainSettings = false, .longerThanAsked = true},
         Listing::copied},
        {"converting --seconds: longer, but our copy made so",
         {.converting = true, .plainSettings = false, .longerThanAsked = true, .madeSo = true}, Listing::listed},
        {"converting --seconds: no longer than asked", {.converting = true, .plainSettings = false}, Listing::listed},
        {"converting --level: measured first", {.converting = true, .plainSettings = false, .level = true},
         Listing::measuredFirst},
        {"converting --level --seconds: a cut is made whatever its loudness",
         {.converting = true, .plainSettings = false, .level = true, .longerThanAsked = true}, Listing::copied},
        {"converting --level: our copy made so", {.converting = true, .plainSettings = false, .level = true, .madeSo = true},
         Listing::listed},
        {"not converting, whatever the settings", {.plainSettings = false, .level = true, .longerThanAsked = true},
         Listing::listed},
    };
    for (const Row& row : rows) {
        // Puts the row's label into a failure's message, since the comparison below is the same
        // source line for every row.
        SCOPED_TRACE(row.what);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one changed
        // rule shows all the rows it affects.
        EXPECT_EQ(decideListing(row.facts), row.listing);
    }
}

}  // namespace
