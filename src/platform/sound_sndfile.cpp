// Decoding through libsndfile: WAV of every depth, FLAC, Ogg Vorbis, Opus
// and MP3, as the library of the build's system reads them.

#include "platform/sound.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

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
    samples = Samples{};
    samples.channels = static_cast<std::uint16_t>(info.channels);
    samples.rate = static_cast<std::uint32_t>(info.samplerate);
    // Read as floats of full scale 1 whatever the file holds, and made
    // 16-bit here: the level stays as it was (float data read as short
    // would be within a step of silence, or scaled to its peak), and what
    // lies beyond full scale is clipped, not wrapped round.
    constexpr sf_count_t block = 4096;
    std::vector<float> buffer(static_cast<std::size_t>(block) * static_cast<std::size_t>(info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_float(file, buffer.data(), block);
        if (got <= 0) {
            break;
        }
        for (sf_count_t i = 0; i < got * info.channels; ++i) {
            const float scaled = std::nearbyint(buffer[static_cast<std::size_t>(i)] * 32768.0F);
            samples.data.push_back(static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F)));
        }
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
