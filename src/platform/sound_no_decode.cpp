// A build without a sound library to decode with (the static tarball, the
// Windows programs): it says so, and the message names a command that
// converts.

#include "platform/sound.h"

namespace sound {

bool canDecode()
{
    return false;
}

bool decode(std::string_view /*name*/, Samples& /*samples*/, std::string& why)
{
    why = "this build of tonlist converts nothing (it is built without libsndfile)";
    return false;
}

}  // namespace sound
