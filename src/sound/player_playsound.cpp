// Playing through PlaySound, which the logon event of Windows' sound scheme
// plays with: what it plays here, it plays at logon.

#include "sound/player.h"

#include <windows.h>
#include <mmsystem.h>

namespace sound {

bool canPlay()
{
    return true;
}

Problem ready()
{
    // PlaySound tells nothing before it plays.
    return {};
}

Problem play(std::string_view sound, std::optional<double> /*seconds*/)
{
    // From memory: the bytes given, never a file that a name leads to now.
    // Synchronous: it returns once the sound has played, and tells no more
    // than whether it could start. No default sound stands in for one it
    // cannot play.
    if (PlaySoundA(sound.data(), nullptr, SND_MEMORY | SND_SYNC | SND_NODEFAULT) == FALSE) {
        return reason("PlaySound cannot play it (no sound device, or a format it does not play)");
    }
    return {};
}

}  // namespace sound
