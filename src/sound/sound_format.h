#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// What a sound file holds, read from its first bytes and its size, never
// from its name, and what each of the players that sound a login makes of
// it: the desktop's event sounds on Linux (libcanberra) and PlaySound on
// Windows. Each reads only some formats, and only headers it trusts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SoundKind {
    wav,         // RIFF WAVE; its format tag and bits tell the rest
    rf64,        // RIFF WAVE grown past 4 GiB (EBU RF64)
    w64,         // Sony Wave64
    aiff,
    aifc,        // AIFF-C
    au,          // Sun/NeXT .snd
    caf,         // Apple Core Audio Format
    flac,
    oggVorbis,
    oggOpus,
    oggFlac,
    oggOther,
    mp3,         // MPEG audio (layers I to III)
    ircam,
    nist,        // NIST SPHERE
    voc,         // Creative Voice
    iff8svx,     // Amiga IFF 8SVX
    paf,         // Ensoniq PARIS
    avr,         // Audio Visual Research
    wve,         // Psion alaw
    xi,          // FastTracker 2 instrument
    pvf,         // Portable Voice Format
    mat5,        // MATLAB 5 sound
    sds,         // MIDI Sample Dump Standard
    dwd,         // DiamondWare Digitized
    txw,         // Yamaha TX16W
    ffmpegOnly,  // a music format read only through the ffmpeg program (see FfmpegFormat)
    truncated,   // starts as one of the above, but ends before its format is told
    notSound,
};

/// The formats of music libraries that libsndfile does not read, told by
/// their content: the ffmpeg program decodes them.
enum class FfmpegFormat {
    none,
    mp4,        // MPEG-4 (M4A, MP4, M4B, 3GP): AAC or ALAC, where the head does not say which
    mp4Aac,
    mp4Alac,
    asf,        // ASF: WMA
    matroska,   // Matroska or WebM (MKA, WEBM)
    aacAdts,    // raw AAC in ADTS frames
    ape,        // Monkey's Audio
    wavpack,
    musepack,
    tta,        // True Audio
    amr,
    dsf,        // DSD stream file
    dsdiff,     // DSD interchange file
    realAudio,
};

/// How an odd-sized chunk before the sound data was laid out: RIFF pads it
/// to an even size, which one player wants and the other refuses.
enum class OddChunk { none, padded, unpadded };

/// What came of decoding an Ogg Vorbis stream whole (see vorbis_check.h).
enum class VorbisDecode {
    unchecked,  // not decoded: its header alone was read
    whole,      // one logical stream, decoded to its end
    unopened,   // libvorbisfile does not open it: not Vorbis, or a header cut or broken
    chained,    // more than one logical stream
    broken,     // a page that does not decode, or pages ending before their length
    empty,      // its headers, and no sound
    tooLarge,   // its samples as 16 bits reach 64 MiB
};

/// The size of a file whose size was not told.
inline constexpr std::uint64_t unknownSize = UINT64_MAX;

struct SoundFormat {
    SoundKind kind = SoundKind::notSound;
    // WAV (RF64, W64 alike): 1 PCM, 3 float, 6 A-law, 7 mu-law, 2 and 0x11
    // ADPCM, 0x31 GSM 6.10; for WAVE_FORMAT_EXTENSIBLE its sub-format's tag.
    std::uint16_t formatTag = 0;
    bool extensible = false;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;        // bits per sample as stored
    std::uint16_t validBits = 0;   // extensible: the bits that carry the sound
    std::uint32_t channelMask = 0; // extensible: the speakers its channels are for
    std::uint16_t blockAlign = 0;  // bytes of one frame
    std::uint32_t byteRate = 0;

    // The file's layout, as the chunks were walked (the RIFF family).
    std::uint64_t fileSize = unknownSize;
    std::uint32_t riffSize = 0;       // as the RIFF header gives it
    std::uint32_t formatChunkSize = 0;  // the first format chunk's (read from it)
    std::uint32_t formatChunks = 0;   // before the data, counted up to 2
    bool pcmSubFormat = false;        // extensible: the whole GUID is PCM's
    bool emptyChunk = false;          // a chunk of size 0 before the data
    bool dataBeforeFormat = false;    // the data chunk comes first
    bool dataChunk = false;       // a data chunk was found
    std::uint64_t dataOffset = 0; // where its bytes start
    std::uint64_t dataSize = 0;   // as its header gives it (RF64: its ds64)
    bool dataSizeUnknown = false; // 0xFFFFFFFF: "up to the end of the file"
    bool chunkPastEnd = false;    // a chunk before the data runs past the end
    OddChunk oddChunk = OddChunk::none;
    std::uint32_t infoOffset = 0; // a LIST INFO chunk's body in the head, or 0
    std::uint32_t infoSize = 0;

    // The length the header declares, in frames, where it declares one.
    std::optional<std::uint64_t> frames;
    bool framesEstimated = false;  // from the size and a bit rate, not counted
    bool garbageAfterHeader = false;  // Ogg: no second page where one must be
    VorbisDecode vorbis = VorbisDecode::unchecked;
    FfmpegFormat ffmpegFormat = FfmpegFormat::none;  // ffmpegOnly: which
    std::string vorbisSays;  // unopened, broken: libvorbisfile's word for why, where it gave one
};

/// The bytes a format is read from: enough for a WAV whose format chunk
/// follows a few others, and for an MP3 behind a small ID3 tag's header.
inline constexpr std::size_t soundHeadSize = 4096;

/// The bytes at the end of a file that hold an Ogg stream's last page.
inline constexpr std::size_t soundTailSize = 65536;

/// The format of a file whose first bytes are `head` (at most
/// soundHeadSize) and whose size is `fileSize` (unknownSize: not told; a
/// head shorter than soundHeadSize is then taken as the whole file).
SoundFormat readSoundFormat(std::string_view head, std::uint64_t fileSize = unknownSize);

/// Completes the length from the last bytes of the file (at most
/// soundTailSize), where the head cannot tell it: an Ogg stream's last page.
void readSoundEnd(std::string_view tail, SoundFormat& format);

/// The length the header declares, in seconds, where it declares one.
std::optional<double> soundSeconds(const SoundFormat& format);

/// The strings of a RIFF INFO chunk that a copy's mark is made of: ISFT,
/// INAM and ICMT.
struct InfoStrings {
    std::string software;
    std::string title;
    std::string comment;
};

/// The INFO strings of a WAV's head read as `format` (empty where it has
/// none before its sound data).
InfoStrings readInfoStrings(std::string_view head, const SoundFormat& format);

// ---- What the players make of it --------------------------------------------

/// The players that sound a login.
enum class Player {
    eventSounds,  // libcanberra, the desktop's event sounds (Linux)
    playSound,    // Windows' PlaySound, the logon event of the sound scheme
};

/// Why a player does not play a sound; none when it does.
enum class PlayProblem {
    none,
    notSound,
    truncated,
    format,          // a format or encoding the player does not play at all
    channels,        // more or fewer channels than the player takes
    rate,            // a rate outside what the player takes
    validBits,       // extensible: fewer valid bits than are stored
    noData,          // no data chunk
    emptyData,       // a data chunk of size 0
    unknownDataSize, // a data chunk of size 0xFFFFFFFF
    dataPastEnd,     // a data chunk that runs past the end of the file
    chunkPastEnd,    // a chunk before the data that runs past the end
    oddChunk,        // an odd-sized chunk before the data, laid out as the player refuses
    partialFrame,    // data that is not a whole number of frames
    holdsNothing,    // data that holds less than one frame
    notOggPages,     // an Ogg header over what is not Ogg
    formatChunks,    // more than one format chunk
    formatChunkSize, // a format chunk of a size outside the set
    subFormat,       // extensible: a sub-format GUID that is not PCM's
    frameSize,       // a block alignment or byte rate other than the channels and bits make
    emptyChunk,      // a chunk of size 0 before the data
    dataBeforeFormat,// the data chunk before the format chunk
    dataBeyondHead,  // no data chunk in the first soundHeadSize bytes of a longer file
    riffSize,        // a RIFF size of 0, of the player's limit or more, or not the file's
    tooShort,        // fewer frames or milliseconds than are reliably heard
    vorbisDecode,    // an Ogg Vorbis stream that does not decode whole as one (see VorbisDecode)
};

// ---- The sounds taken as they are -------------------------------------------
// What the recordings of the players show is played, and no more: a sound
// outside it is converted. Written once here; tonlist(1) states it.

/// The lowest and highest rates taken.
inline constexpr std::uint32_t lowestRate = 8000;
inline constexpr std::uint32_t highestRate = 192000;
/// The most channels taken under the plain PCM tag, and as
/// WAVE_FORMAT_EXTENSIBLE whose channel mask names a speaker for each (or
/// another format that names its channels).
inline constexpr std::uint16_t mostPlainChannels = 6;
inline constexpr std::uint16_t mostChannels = 8;
/// The shortest sound taken, in frames and in milliseconds, both: shorter
/// ones (up to some 360 frames) reach the speaker only now and then.
inline constexpr std::uint64_t shortestFrames = 1024;
inline constexpr std::uint32_t shortestMilliseconds = 50;
/// The fewest frames taken at `rate`: the stricter of the two.
constexpr std::uint64_t shortestHeardFrames(std::uint32_t rate)
{
    const std::uint64_t milliseconds = (std::uint64_t{shortestMilliseconds} * rate + 999) / 1000;
    return milliseconds > shortestFrames ? milliseconds : shortestFrames;
}
/// The RIFF size the desktop's event sounds refuse, and every larger one
/// (0x3FFFFFF plays, 0x4000000 is "File or data too large").
inline constexpr std::uint64_t refusedRiffSize = 64ULL << 20U;

/// What keeps `player` from playing the sound; none when it plays it.
PlayProblem playProblem(const SoundFormat& format, Player player);

/// The problem in words, naming what the header holds and what the player
/// takes: "300 channels: the desktop's event sounds play 1 to 6 channels (8 as
/// WAVE_FORMAT_EXTENSIBLE)".
std::string playProblemText(const SoundFormat& format, PlayProblem problem, Player player);

/// True when both players play it: RIFF WAVE of 8- or 16-bit integer PCM
/// with a header each of them trusts.
bool playsOnEveryPlayer(const SoundFormat& format);

/// True when libsndfile reads the format, so that a converter can make a
/// 16-bit PCM WAV of it (whether this file's samples can be read is known
/// only once they are).
/// Asks the linked libsndfile for the decoders it may be built without.
bool libsndfileReads(const SoundFormat& format);

/// True when only the ffmpeg program, of the decoders a build may use,
/// reads the format (ffmpegOnly).
bool readByFfmpegAlone(const SoundFormat& format);

/// Tells the music formats that libsndfile does not read by their first
/// bytes (an MP4 box, an ASF GUID, ...): true, with `format` set to
/// ffmpegOnly, when `head` is one of them.
bool readFfmpegOnlyFormat(std::string_view head, SoundFormat& format);

/// Such a format in words: "AAC in MPEG-4 (M4A) data".
std::string ffmpegFormatText(FfmpegFormat format);
/// Why the linked libsndfile reads no sound of the format's kind, and what
/// to do, in words; "" when it has the kind's decoder (or the kind needs
/// none of those a build may lack).
std::string libsndfileLacksText(const SoundFormat& format);

/// The player of the system the build is for.
Player systemPlayer(bool forWindows);

/// The format in words: "16-bit PCM WAV, 2 channels, 44100 Hz",
/// "GSM 6.10 WAV, 1 channel, 8000 Hz", "AIFF data", "not sound data".
std::string soundFormatText(const SoundFormat& format);

// ---- MPEG audio: the frames of a whole stream ------------------------------

/// Counts the MPEG audio frames of a stream fed to it in blocks, from its
/// first byte to its last, and reads the frame count that a Xing, Info or
/// VBRI header in its first frame declares. An MP3's own header holds no
/// length otherwise, so a decoder's count is only an estimate, and a count
/// of the frames is the one way to know a stream cut short.
class MpegFrameCount {
public:
    /// Takes the next bytes of the stream.
    void feed(std::string_view bytes);
    /// Ends the stream; returns false when it ended inside a frame.
    bool finish();

    /// The frames of sound counted (a Xing, Info or VBRI frame is none).
    [[nodiscard]] std::uint64_t frames() const { return frames_; }
    /// Samples per channel in each frame (384, 576 or 1152), and their rate.
    [[nodiscard]] std::uint32_t samplesPerFrame() const { return samplesPerFrame_; }
    [[nodiscard]] std::uint32_t rate() const { return rate_; }
    /// The frames the first frame's Xing, Info or VBRI header declares.
    [[nodiscard]] std::optional<std::uint64_t> declaredFrames() const { return declared_; }
    /// False when no frame was found where the stream's first must be.
    [[nodiscard]] bool foundFrames() const { return frames_ > 0 || declared_.has_value(); }

private:
    enum class Phase { tag, header, firstFrame };
    [[nodiscard]] std::size_t needed() const;
    void step();

    Phase phase_ = Phase::tag;
    std::string pending_;       // the bytes of the step being gathered
    std::uint64_t skip_ = 0;    // bytes of the current frame or tag still to pass
    std::uint32_t frameBytes_ = 0;
    std::uint32_t firstFrameBytes_ = 0;
    std::uint64_t frames_ = 0;
    std::uint32_t samplesPerFrame_ = 0;
    std::uint32_t rate_ = 0;
    std::optional<std::uint64_t> declared_;
    bool ended_ = false;        // past the last frame: a trailing tag or other bytes
    bool cut_ = false;
};
