// A build without libvorbisfile: no Ogg Vorbis is known to decode whole,
// so none is taken as it is.

#include "sound/vorbis_check.h"

bool canCheckVorbis()
{
    return false;
}

void checkVorbis(SoundBytes& /*bytes*/, SoundFormat& format)
{
    format.vorbis = VorbisDecode::unchecked;
}
