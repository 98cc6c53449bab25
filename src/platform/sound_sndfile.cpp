// Decoding through libsndfile: WAV of every depth, FLAC, Ogg Vorbis, Opus
// and MP3, as the library of the build's system reads them.

#include "platform/sound.h"

#include <sndfile.h>

namespace sound {

bool canDecode()
{
    return true;
}

bool decode(std::string_view name, Samples& samples, std::string& why)
{
    const std::string path{name};
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        why = sf_strerror(nullptr);
        return false;
    }
    // Float data beyond full scale is clipped, not wrapped round.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    samples = Samples{};
    samples.channels = static_cast<std::uint16_t>(info.channels);
    samples.rate = static_cast<std::uint32_t>(info.samplerate);
    constexpr sf_count_t block = 4096;
    std::vector<short> buffer(static_cast<std::size_t>(block) * static_cast<std::size_t>(info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_short(file, buffer.data(), block);
        if (got <= 0) {
            break;
        }
        samples.data.insert(samples.data.end(), buffer.begin(),
                            buffer.begin() + got * info.channels);
    }
    const int error = sf_error(file);
    if (error != SF_ERR_NO_ERROR) {
        why = sf_error_number(error);
        sf_close(file);
        return false;
    }
    sf_close(file);
    if (info.channels <= 0 || info.samplerate <= 0 || samples.data.empty()) {
        why = "it holds no sound";
        return false;
    }
    return true;
}

}  // namespace sound
