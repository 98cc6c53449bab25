// A build without the desktop's event-sound library (the static tarball):
// it says so.

#include "sound/player.h"

namespace sound {

bool canPlay()
{
    return false;
}

Problem ready()
{
    return reason("this build of toncopy plays nothing (it is built without libcanberra)");
}

Problem play(std::string_view /*sound*/, std::optional<double> /*seconds*/)
{
    return reason("this build of toncopy plays nothing (it is built without libcanberra)");
}

}  // namespace sound
