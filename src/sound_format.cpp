/*
 * Works out from a file's first bytes which kind of sound it holds, and writes decoded samples
 * back out as a WAV file. readSoundFormat looks at the opening signature and hands WAV and Ogg
 * data to their own readers; the SoundFormat that comes back is all that the questions about
 * playing and converting, and the wording for people, rest on. pcm16Wav goes the other way, from
 * samples to bytes. The functions share no state, so they can be called in any order.
 */
#include "sound_format.h"

namespace {

// Goes from the last byte down, so the first ends up lowest: 44 AC 00 00 gives 0xAC44, 44100. The
// cast keeps bytes from 0x80 up from being sign-extended. The caller must have checked that at +
// size lies within the bytes.
std::uint32_t little(std::string_view bytes, std::size_t at, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t i = size; i > 0; --i) {
        value = (value << 8U) | static_cast<unsigned char>(bytes[at + i - 1]);
    }
    return value;
}

// substr clamps to what is there, so bytes shorter than the prefix compare unequal instead of
// being read past their end.
bool startsWith(std::string_view bytes, std::string_view prefix)
{
    return bytes.substr(0, prefix.size()) == prefix;
}

// RIFF WAVE: the chunks after the header up to "fmt ", whose fields give
// the format. A "fmt " chunk cut short, or none in the head, is truncated.
SoundFormat readWave(std::string_view head)
{
    SoundFormat format;
    // Set first, so that each way out before a whole "fmt " chunk has been seen reports the file
    // as cut short.
    format.kind = SoundKind::truncated;
    // The first chunk follows "RIFF", a four-byte size and "WAVE".
    std::size_t at = 12;
    // A chunk header takes eight bytes, its name and its size. A five-byte chunk at 12 puts the
    // next at 12 + 8 + 5 + 1 = 26.
    while (at + 8 <= head.size()) {
        const std::string_view id = head.substr(at, 4);
        const std::uint32_t size = little(head, at + 4, 4);
        if (id == "fmt ") {
            // The fields read below fill the first 16 bytes of the chunk's body; with the chunk at
            // 12, the head must reach 36 bytes.
            if (size < 16 || at + 8 + 16 > head.size()) {
                return format;
            }
            format.kind = SoundKind::wav;
            format.formatTag = static_cast<std::uint16_t>(little(head, at + 8, 2));
            format.channels = static_cast<std::uint16_t>(little(head, at + 10, 2));
            format.rate = little(head, at + 12, 4);
            format.bits = static_cast<std::uint16_t>(little(head, at + 22, 2));
            // Both the declared size and the bytes at hand must cover the sub-format; otherwise
            // the tag stays 0xFFFE, which playsEverywhere turns down.
            if (format.formatTag == 0xFFFE && size >= 40 && at + 8 + 26 <= head.size()) {
                // Extensible: the sub-format's first two bytes are the tag.
                format.formatTag = static_cast<std::uint16_t>(little(head, at + 8 + 24, 2));
            }
            if (format.channels == 0 || format.rate == 0 || format.bits == 0) {
                format.kind = SoundKind::notSound;  // it lies about its format
            }
            return format;
        }
        // Chunks are padded to an even size.
        at += 8 + static_cast<std::size_t>(size) + (size & 1U);
    }
    return format;
}

// Ogg: the first page's first packet names the codec.
SoundFormat readOgg(std::string_view head)
{
    SoundFormat format;
    // An Ogg page header has 27 fixed bytes, the last of them the number of entries in the segment
    // table that follows.
    if (head.size() < 27) {
        format.kind = SoundKind::truncated;
        return format;
    }
    const std::size_t segments = static_cast<unsigned char>(head[26]);
    const std::size_t packet = 27 + segments;
    // Eight bytes cover the longest signature compared below, "OpusHead". With one segment the
    // packet starts at 28, so 36 bytes are needed.
    if (head.size() < packet + 8) {
        format.kind = SoundKind::truncated;
        return format;
    }
    const std::string_view body = head.substr(packet);
    // The length 7 counts the leading 0x01 byte. In the FLAC signature the literal is split after
    // \x7f because F is a hex digit and would be drawn into the escape.
    if (startsWith(body, std::string_view("\x01vorbis", 7))) {
        format.kind = SoundKind::oggVorbis;
    } else if (startsWith(body, "OpusHead")) {
        format.kind = SoundKind::oggOpus;
    } else if (startsWith(body, "\x7f" "FLAC")) {
        format.kind = SoundKind::oggFlac;
    } else {
        format.kind = SoundKind::oggOther;
    }
    return format;
}

// An MPEG audio frame header: the sync bits, a layer, a bit rate and a
// sampling rate that are not the reserved values.
bool mpegFrameAt(std::string_view head, std::size_t at)
{
    if (at + 4 > head.size()) {
        return false;
    }
    const auto b1 = static_cast<unsigned char>(head[at + 1]);
    const auto b2 = static_cast<unsigned char>(head[at + 2]);
    // FF FB 90 passes: the eleven sync bits are set, and the version, layer, bit rate and sampling
    // rate fields hold none of the values refused here.
    return static_cast<unsigned char>(head[at]) == 0xFF && (b1 & 0xE0U) == 0xE0U &&
           (b1 & 0x18U) != 0x08U && (b1 & 0x06U) != 0 && (b2 & 0xF0U) != 0xF0U &&
           (b2 & 0x0CU) != 0x0CU;
}

}  // namespace

SoundFormat readSoundFormat(std::string_view head)
{
    // The kind starts as notSound, which is what falls through when no signature and no MPEG frame
    // is found.
    SoundFormat format;
    if (startsWith(head, "RIFF")) {
        if (head.size() < 12) {
            format.kind = SoundKind::truncated;
            return format;
        }
        return head.substr(8, 4) == "WAVE" ? readWave(head) : format;
    }
    if (startsWith(head, "OggS")) {
        return readOgg(head);
    }
    if (startsWith(head, "fLaC")) {
        format.kind = head.size() >= 8 ? SoundKind::flac : SoundKind::truncated;
        return format;
    }
    // Where the first MPEG frame should start: at once, or after an ID3 tag.
    std::size_t audio = 0;
    if (startsWith(head, "ID3")) {
        if (head.size() < 10) {
            format.kind = SoundKind::truncated;
            return format;
        }
        // The tag's size: four bytes of seven bits each, after its header.
        const std::size_t size = (static_cast<std::size_t>(head[6] & 0x7F) << 21U) |
                                 (static_cast<std::size_t>(head[7] & 0x7F) << 14U) |
                                 (static_cast<std::size_t>(head[8] & 0x7F) << 7U) |
                                 static_cast<std::size_t>(head[9] & 0x7F);
        audio = 10 + size;
        // Tag size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the frame starts at 267 and the
        // head must hold 271 bytes.
        if (audio + 4 > head.size()) {
            // A tag longer than the head: the frames lie past it, unseen.
            format.kind = audio >= soundHeadSize ? SoundKind::mp3 : SoundKind::truncated;
            return format;
        }
    }
    // A tag alone is not enough here: if the bytes behind it are no frame header, the answer stays
    // notSound.
    if (mpegFrameAt(head, audio)) {
        format.kind = SoundKind::mp3;
    }
    return format;
}

bool playsEverywhere(const SoundFormat& format)
{
    // An extensible WAV counts too when its sub-format is PCM, since readWave has already put that
    // tag in place of 0xFFFE.
    return format.kind == SoundKind::wav && format.formatTag == 1 &&
           (format.bits == 8 || format.bits == 16);
}

bool loginPlayerPlays(const SoundFormat& format, bool forWindows)
{
    return playsEverywhere(format) || (!forWindows && format.kind == SoundKind::oggVorbis);
}

bool convertible(const SoundFormat& format)
{
    // A WAV passes whatever its tag or bits. A kind added to the enum is refused until it is
    // listed here.
    switch (format.kind) {
    case SoundKind::wav:
    case SoundKind::oggVorbis:
    case SoundKind::oggOpus:
    case SoundKind::oggFlac:
    case SoundKind::flac:
    case SoundKind::mp3:
        return true;
    default:
        return false;
    }
}

std::string soundFormatText(const SoundFormat& format)
{
    switch (format.kind) {
    case SoundKind::wav: {
        std::string kind;
        // Tag 1, 16 bits, 2 channels and rate 44100 give "16-bit PCM WAV, 2 channels, 44100 Hz".
        switch (format.formatTag) {
        case 1: kind = std::to_string(format.bits) + "-bit PCM WAV"; break;
        case 3: kind = std::to_string(format.bits) + "-bit float WAV"; break;
        default: kind = "WAV of format " + std::to_string(format.formatTag); break;
        }
        return kind + ", " + std::to_string(format.channels) +
               (format.channels == 1 ? " channel, " : " channels, ") +
               std::to_string(format.rate) + " Hz";
    }
    case SoundKind::oggVorbis: return "Ogg Vorbis data";
    case SoundKind::oggOpus: return "Opus data";
    case SoundKind::oggFlac: return "FLAC data in Ogg";
    case SoundKind::oggOther: return "Ogg data of another codec";
    case SoundKind::flac: return "FLAC data";
    case SoundKind::mp3: return "MP3 data";
    case SoundKind::truncated: return "a sound file cut short before its format";
    case SoundKind::notSound: return "not sound data";
    }
    return "not sound data";
}

namespace {

// The reverse of little: 44100 in four bytes goes out as 44 AC 00 00. size must not exceed 4, the
// width of value.
void putLittle(std::string& bytes, std::uint32_t value, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xFFU);
    }
}

}  // namespace

std::string pcm16Wav(const sound::Samples& samples)
{
    // data counts the samples of all channels together: 1000 stereo frames are 2000 samples, 4000
    // bytes.
    const auto dataSize = static_cast<std::uint32_t>(samples.data.size() * 2);
    // The bytes of one frame, 4 for stereo; at 44100 Hz that makes the byte rate 176400.
    const std::uint32_t blockAlign = samples.channels * 2U;
    std::string bytes;
    bytes.reserve(44 + dataSize);
    bytes += "RIFF";
    // The RIFF size leaves out its own first eight bytes, so the 44-byte header counts as 36.
    putLittle(bytes, 36 + dataSize, 4);
    bytes += "WAVEfmt ";
    putLittle(bytes, 16, 4);
    putLittle(bytes, 1, 2);  // PCM
    putLittle(bytes, samples.channels, 2);
    putLittle(bytes, samples.rate, 4);
    putLittle(bytes, samples.rate * blockAlign, 4);
    putLittle(bytes, blockAlign, 2);
    putLittle(bytes, 16, 2);
    bytes += "data";
    putLittle(bytes, dataSize, 4);
    for (const std::int16_t sample : samples.data) {
        // A negative sample goes out in two's complement: -2 is 0xFFFE, written FE FF.
        putLittle(bytes, static_cast<std::uint16_t>(sample), 2);
    }
    return bytes;
}
