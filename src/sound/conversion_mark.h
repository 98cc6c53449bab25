#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// The mark a converted copy carries in its content, a RIFF INFO chunk: the
// program that made it, the source's name and what the source was, and
// the settings it was made with. A later conversion knows its own copies
// by it, and makes one anew only when the source or the settings changed;
// a file without it was made by someone else and is never written over.
// Copies made before the mark existed are known by their names and their
// bare 44-byte header.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sound/sound_format.h"

namespace sound {

/// What a copy is asked to be.
struct Settings {
    std::optional<double> seconds;  // the first seconds, faded out; none: the whole sound
    bool level = false;             // brought to one loudness
};

/// The settings as a mark states them, so that two settings are the same
/// exactly when their texts are: "seconds=8 level=-16".
std::string settingsText(const Settings& settings);

/// What the source of a copy was: its size, when its content last
/// changed (any write anywhere in it moves that), and a digest of its first
/// bytes (the head the format is read from), enough to tell an edited or
/// replaced source from its old self. Its time is not its folder's: a
/// folder copied with its times (cp -a, a backup) keeps its copies, one
/// copied without them has them made anew. A mark made before 1.3.0 may
/// record no time, and cannot tell a source whose head and size stayed.
struct SourceIdentity {
    std::uint64_t size = 0;
    std::uint64_t headDigest = 0;
    std::int64_t modified = 0;
    bool timed = false;  // `modified` is known

    friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

/// The identity of a source of `size` bytes whose first bytes are `head`
/// (at most soundHeadSize of them), last changed at `modified` (in the
/// system's steps).
SourceIdentity identifySource(std::string_view head, std::uint64_t size, std::int64_t modified);

/// The mark of a converted copy.
struct ConversionMark {
    std::string program;  // "tonlist 1.3.0"
    std::string source;   // the source's name, as its folder spells it
    SourceIdentity identity;
    Settings settings;
    std::optional<double> loudness;  // LUFS of the copy, where it was measured
    std::optional<double> truePeak;  // dBTP of the copy
    // Where the copy was reshaped to be played: the source's rate, when it
    // was resampled (with libsamplerate), and its channels, when they were
    // mixed down. A mark of an earlier release holds neither.
    std::optional<std::uint32_t> resampledFrom;
    std::optional<std::uint32_t> mixedFrom;
};

/// `mark` as a copy of a sound of `channels` at `rate` made into one of
/// `copyChannels` at `copyRate` carries it.
ConversionMark reshapedMark(const ConversionMark& mark, std::uint32_t channels, std::uint32_t rate,
                            std::uint32_t copyChannels, std::uint32_t copyRate);

/// The mark as the INFO chunk's strings: ISFT the program, INAM the
/// source's name, ICMT what the source was, the settings, the loudness and
/// the reshaping.
InfoStrings markStrings(const ConversionMark& mark);

/// The mark in a WAV's head (at most soundHeadSize bytes, read as
/// `format`), when it carries one that names `program` (its first word:
/// "tonlist").
std::optional<ConversionMark> readConversionMark(std::string_view head, const SoundFormat& format,
                                                 std::string_view program);

/// What a file that stands where a copy of a source would be is.
enum class CopyOrigin {
    foreign,        // someone else's file: never written over
    current,        // our copy of this source, made with these settings
    outdated,       // our copy of this source, whose source or settings changed
    earlierRelease, // a copy made before the mark existed: listed as it is
};

/// The names tonlist before 1.3.0 gave the copy of `source`, in the order it
/// tried them: its stem with ".wav", then with "-16bit.wav".
std::array<std::string, 2> earlierCopyNames(std::string_view source);

/// What the file `copyName` (whose head is `head`, read as `format`) is to
/// the source `source` of identity `identity`, converted with `settings`.
CopyOrigin copyOrigin(std::string_view copyName, std::string_view head, const SoundFormat& format,
                      std::string_view program, std::string_view source,
                      const SourceIdentity& identity, const Settings& settings);

}  // namespace sound
