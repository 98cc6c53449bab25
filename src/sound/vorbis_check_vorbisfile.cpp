// Ogg Vorbis through libvorbisfile, the library the desktop's event sounds
// open it with, over the caller's bytes.

#include "sound/vorbis_check.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Feeds a caller's SoundBytes to libvorbisfile through callbacks and judges whether the stream in
// it decodes to its end. checkVorbis opens the stream, turns away what its declared length, format
// or number of links rules out, then decodes the rest block by block and compares the frames got
// with the frames declared. The callbacks share one Reading, whose position they alone move; it
// lives on checkVorbis's stack, so it must outlast the OggVorbis_File that points to it.
struct Reading {
    SoundBytes* bytes = nullptr;
    std::uint64_t position = 0;
};

std::size_t readFrom(void* into, std::size_t size, std::size_t count, void* source)
{
    auto& reading = *static_cast<Reading*>(source);
    if (size == 0 || count == 0) {
        return 0;
    }
    std::size_t got = 0;
    // A failed read returns 0, as the end of the data does, and leaves the position where it was.
    if (!reading.bytes->readAt(reading.position, static_cast<unsigned char*>(into), size * count, got)) {
        return 0;
    }
    reading.position += got;
    return got / size;
}

int seekTo(void* source, ogg_int64_t offset, int whence)
{
    auto& reading = *static_cast<Reading*>(source);
    const auto size = static_cast<ogg_int64_t>(reading.bytes->size());
    ogg_int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<ogg_int64_t>(reading.position);
    } else if (whence == SEEK_END) {
        base = size;
    }
    // Keeps the target within 0 to size, the end itself included. With size 100 and position 40,
    // SEEK_CUR takes offsets from -40 to 60. Comparing the offset before adding it keeps base +
    // offset from overflowing.
    if (offset < -base || offset > size - base) {
        return -1;
    }
    reading.position = static_cast<std::uint64_t>(base + offset);
    return 0;
}

long tellOf(void* source)
{
    return static_cast<long>(static_cast<Reading*>(source)->position);
}

// libvorbisfile's own word for a failure: the name its documentation gives
// the code, which it has no function to put in words.
std::string vorbisfileSays(long code)
{
    switch (code) {
    case OV_EREAD: return "OV_EREAD, a read failed";
    case OV_EFAULT: return "OV_EFAULT, a fault of its own";
    case OV_EIMPL: return "OV_EIMPL, a feature it does not have";
    case OV_EINVAL: return "OV_EINVAL, an invalid argument";
    case OV_ENOTVORBIS: return "OV_ENOTVORBIS, not Vorbis data";
    case OV_EBADHEADER: return "OV_EBADHEADER, a broken header";
    case OV_EVERSION: return "OV_EVERSION, a Vorbis version it does not know";
    case OV_EBADLINK: return "OV_EBADLINK, a broken link in the stream";
    case OV_HOLE: return "OV_HOLE, a gap in the data";
    case OV_ENOSEEK: return "OV_ENOSEEK, a stream it cannot seek";
    default: return "error " + std::to_string(code);
    }
}

}  // namespace

bool canCheckVorbis()
{
    return true;
}

void checkVorbis(SoundBytes& bytes, SoundFormat& format)
{
    Reading reading{&bytes, 0};
    // No close callback: the bytes stay the caller's, and ov_clear frees only the decoder's own
    // state.
    const ov_callbacks callbacks{readFrom, seekTo, nullptr, tellOf};
    OggVorbis_File file;
    if (const int opened = ov_open_callbacks(&reading, &file, nullptr, 0, callbacks); opened != 0) {
        format.vorbis = VorbisDecode::unopened;
        format.vorbisSays = vorbisfileSays(opened);
        return;
    }
    // Link -1 asks for the frames of all links together; a negative answer is an error and is
    // sorted out below, before the cast to unsigned.
    const ogg_int64_t total = ov_pcm_total(&file, -1);
    const vorbis_info* info = ov_info(&file, 0);
    if (ov_streams(&file) != 1) {
        format.vorbis = VorbisDecode::chained;
    } else if (total < 0 || info == nullptr || info->channels <= 0 || info->rate <= 0) {
        format.vorbis = VorbisDecode::unopened;
    } else if (static_cast<std::uint64_t>(total) * 2 * static_cast<std::uint64_t>(info->channels) >=
               refusedRiffSize) {
        format.vorbis = VorbisDecode::tooLarge;
        format.frames = static_cast<std::uint64_t>(total);
    } else {
        format.channels = static_cast<std::uint16_t>(std::min(info->channels, 0xFFFF));
        format.rate = static_cast<std::uint32_t>(info->rate);
        std::uint64_t decoded = 0;
        format.vorbis = VorbisDecode::whole;
        for (;;) {
            float** pcm = nullptr;
            int section = 0;
            const long got = ov_read_float(&file, &pcm, 4096, &section);
            if (got == 0) {
                break;
            }
            // A hole ends the check too, although libvorbisfile could read on after it: a stream
            // with a gap is not whole.
            if (got < 0 || section != 0) {
                format.vorbis = got < 0 ? VorbisDecode::broken : VorbisDecode::chained;
                if (got < 0) {
                    format.vorbisSays = vorbisfileSays(got);
                }
                break;
            }
            decoded += static_cast<std::uint64_t>(got);
        }
        if (format.vorbis == VorbisDecode::whole) {
            // Headers alone, or pages that decode to less than the length
            // their last declares (a broken first audio page: nothing).
            const auto declared = static_cast<std::uint64_t>(total);
            // With 10,000 frames declared, 4,096 decoded is broken and 10,000 or more is whole;
            // none decoded is empty only if none were declared.
            format.vorbis = decoded == 0 && declared == 0 ? VorbisDecode::empty
                            : decoded < declared          ? VorbisDecode::broken
                                                          : VorbisDecode::whole;
            format.frames = decoded;
        }
    }
    ov_clear(&file);
}
