#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// Which of the decoders libsndfile may be built without the linked one
// has: each build of it is made with or without MPEG (mpg123), FLAC, Ogg
// Vorbis and Opus, and only the library itself can say.

#include <string>

/// The decoders a libsndfile may lack, and which of them it has.
struct LibsndfileDecoders {
    bool mpeg = true;
    bool flac = true;
    bool ogg = true;  // the Ogg container, which Vorbis and Opus come in
    bool vorbis = true;
    bool opus = true;
    std::string version;  // "libsndfile-1.2.0"; empty in a build without it
};

/// What the linked libsndfile has, asked of it at the first call and kept
/// (a build without it: every decoder, as conversion says it has none).
const LibsndfileDecoders& linkedLibsndfileDecoders();

/// For tests: answers `decoders` in place of the linked library's until
/// called again; nullptr gives the library's own answer back.
void answerLibsndfileDecodersForTest(const LibsndfileDecoders* decoders);
