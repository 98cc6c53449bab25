#pragma once
// The companions' own: nothing below them uses it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "only the companions use the companions' code"
#endif
// tonlist's sounds: what each file of a folder is to the list, told by
// what it holds as the players read it, and the copies --convert makes of
// the sounds a login could not use as they are (a format or a header no
// player takes, a name the run or the copy cannot use, a login's length, one
// loudness). Copies are found again by their mark, made anew when their
// source or the settings changed, and never written over a file that tonlist
// did not write; they are made on a pool of workers, and everything told and
// listed is as a sequential run tells and lists it.

#include <string>
#include <string_view>
#include <vector>

#include "sound/conversion_mark.h"
#include "variants/variant_profile.h"

namespace tonlist {

/// What the folder is to be set up for.
struct ListRequest {
    const VariantProfile* profile = nullptr;
    bool convert = false;
    sound::Settings settings;
    std::string_view folder;  // as named on the command line; empty: the current one
};

/// What the folder offers: the names a list can hold, and the messages.
struct Sounds {
    std::vector<std::string> usable;  // in byte order
    std::string converted;
    std::string leftOut;
    std::string notes;
};

/// What becomes of one sound of the folder: listed, copied, or left out
/// (and why).
enum class Listing {
    listed,             // listed under its own name
    bySource,           // an outdated copy of ours: its source decides for it
    copied,             // a copy is made and listed in its place
    measuredFirst,      // copied unless its loudness is already the one asked for
    anotherCopy,        // a copy of ours, not the one listed for its source
    copyNoLongerPlays,  // a current copy of ours that the players no longer take
    earlierCopyKept,    // a copy from before 1.3.0, while its source gets one with these settings
    copyListedInstead,  // a copy of ours is listed in its place
    notListedAsItIs,    // the players do not take it, and this run converts nothing
    noCopyWouldPlay,    // the players do not take it, nor would they a copy of it
    nameUnusable,       // its name cannot stand in the list, and this run converts nothing
};

/// What the decision reads of a sound, each fact told as the run finds it.
struct ListingFacts {
    bool converting = false;     // --convert
    bool plainSettings = true;   // neither --seconds nor --level
    bool level = false;          // --level
    bool listable = true;        // the players take it as it is
    // A copy of ours, claimed by its source:
    bool claimed = false;
    sound::CopyOrigin origin = sound::CopyOrigin::foreign;
    bool firstCopy = false;      // the one of its source's copies that is listed
    // Any other sound:
    bool copyListed = false;     // a copy of ours is listed for it
    bool copyCouldPlay = false;  // told only where it is not listable and a copy is asked for
    bool nameUsable = true;
    bool longerThanAsked = false;  // --seconds, and it lasts longer (or says not how long)
    bool madeSo = false;         // its own mark says it was made with these settings
};

/// The one rule of what is listed; its words are the folder's to say. A
/// change of the rule is a change of its table test.
Listing decideListing(const ListingFacts& facts);

/// Finds the sounds of the current folder and makes the copies asked for.
/// Returns 0 or status 1 with the reason told (a folder that cannot be
/// listed, a name that cannot be looked up).
int findSounds(const ListRequest& request, Sounds& sounds);

}  // namespace tonlist
