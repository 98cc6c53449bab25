// The test builds of tonlist and toncheck can be told that the linked
// libsndfile lacks decoders it has: ROTATION_TEST_SNDFILE_LACKS="mpeg,flac"
// (any of mpeg, flac, ogg, vorbis, opus), so that what they say of a kind
// no libsndfile of this machine lacks is seen.

#include <cstdlib>
#include <string_view>

#include "sound/sndfile_decoders.h"

namespace {

const bool answered = [] {
    const char* lacks = std::getenv("ROTATION_TEST_SNDFILE_LACKS");
    if (lacks == nullptr) {
        return false;
    }
    static LibsndfileDecoders decoders = linkedLibsndfileDecoders();
    const std::string_view named{lacks};
    const auto has = [named](std::string_view decoder) { return named.find(decoder) == std::string_view::npos; };
    decoders.mpeg = has("mpeg");
    decoders.flac = has("flac");
    decoders.ogg = has("ogg");
    decoders.vorbis = has("vorbis") && decoders.ogg;
    decoders.opus = has("opus") && decoders.ogg;
    answerLibsndfileDecodersForTest(&decoders);
    return true;
}();

}  // namespace
