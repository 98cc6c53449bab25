// Asks the linked libsndfile which formats and encodings it reads: its
// lists hold only what it was built with.

#include "sound/sndfile_decoders.h"

#include <sndfile.h>

namespace {

const LibsndfileDecoders* answered = nullptr;

// True when the library lists `format` among those `countCommand` counts
// and `infoCommand` names one by one.
bool listed(int countCommand, int infoCommand, int format)
{
    int count = 0;
    if (sf_command(nullptr, countCommand, &count, sizeof count) != 0 || count <= 0) {
        return false;
    }
    for (int index = 0; index < count; ++index) {
        SF_FORMAT_INFO info{};
        info.format = index;
        if (sf_command(nullptr, infoCommand, &info, sizeof info) == 0 && info.format == format) {
            return true;
        }
    }
    return false;
}

LibsndfileDecoders askLibrary()
{
    LibsndfileDecoders decoders;
    const auto major = [](int format) {
        return listed(SFC_GET_FORMAT_MAJOR_COUNT, SFC_GET_FORMAT_MAJOR, format);
    };
    const auto subtype = [](int format) {
        return listed(SFC_GET_FORMAT_SUBTYPE_COUNT, SFC_GET_FORMAT_SUBTYPE, format);
    };
    decoders.mpeg = major(SF_FORMAT_MPEG) && subtype(SF_FORMAT_MPEG_LAYER_III);
    decoders.flac = major(SF_FORMAT_FLAC);
    decoders.ogg = major(SF_FORMAT_OGG);
    decoders.vorbis = decoders.ogg && subtype(SF_FORMAT_VORBIS);
    decoders.opus = decoders.ogg && subtype(SF_FORMAT_OPUS);
    decoders.version = sf_version_string();
    return decoders;
}

}  // namespace

const LibsndfileDecoders& linkedLibsndfileDecoders()
{
    static const LibsndfileDecoders asked = askLibrary();
    return answered != nullptr ? *answered : asked;
}

void answerLibsndfileDecodersForTest(const LibsndfileDecoders* decoders)
{
    answered = decoders;
}
