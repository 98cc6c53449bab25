// Playing through PlaySound, which the logon event of Windows' sound scheme
// plays with: what it plays here, it plays at logon.

#include "platform/sound.h"

#include <windows.h>
#include <mmsystem.h>

namespace sound {

bool canPlay()
{
    return true;
}

bool play(std::string_view name, std::string& why)
{
    const std::string path{name};
    // Synchronous: it returns once the sound has played. No default sound
    // stands in for one it cannot play.
    if (PlaySoundA(path.c_str(), nullptr, SND_FILENAME | SND_SYNC | SND_NODEFAULT) == FALSE) {
        why = "PlaySound cannot play it (no sound device, or a format it does not play)";
        return false;
    }
    return true;
}

}  // namespace sound
