// A build without the desktop's event-sound library (the static tarball):
// it says so.

#include "platform/sound.h"

namespace sound {

bool canPlay()
{
    return false;
}

bool play(std::string_view /*name*/, std::string& why)
{
    why = "this build of toncopy plays nothing (it is built without libcanberra)";
    return false;
}

}  // namespace sound
