// A build without libsndfile: there is no library to ask, and no
// conversion either, which says so itself.

#include "sound/sndfile_decoders.h"

namespace {

const LibsndfileDecoders* answered = nullptr;

}  // namespace

const LibsndfileDecoders& linkedLibsndfileDecoders()
{
    static const LibsndfileDecoders every{};
    return answered != nullptr ? *answered : every;
}

void answerLibsndfileDecodersForTest(const LibsndfileDecoders* decoders)
{
    answered = decoders;
}
