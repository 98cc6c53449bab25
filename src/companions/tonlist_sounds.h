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

#include "conversion_mark.h"
#include "variants/variant_profile.h"

namespace tonlist {

/// What the folder is to be set up for.
struct Looking {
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

/// Finds the sounds of the current folder and makes the copies asked for.
/// Returns 0 or status 1 with the reason told (a folder that cannot be
/// listed, a name that cannot be looked up).
int findSounds(const Looking& looking, Sounds& sounds);

}  // namespace tonlist
