#include "sound/sound_format.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <utility>

#include "sound/sndfile_decoders.h"

namespace {

// Does no bounds check of its own: callers must have tested the range first, with fits or a size
// comparison. It goes from the last byte to the first, so the bytes 44 AC 00 00 give 0xAC44, which
// is 44100. A size above 4 would shift the high bytes out.
std::uint32_t little(std::string_view bytes, std::size_t at, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t i = size; i > 0; --i) {
        value = (value << 8U) | static_cast<unsigned char>(bytes[at + i - 1]);
    }
    return value;
}

std::uint64_t little64(std::string_view bytes, std::size_t at)
{
    // The upper half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return little(bytes, at, 4) | (static_cast<std::uint64_t>(little(bytes, at + 4, 4)) << 32U);
}

// The mirror of little, for AIFF, AU, FLAC and the MPEG information headers, with the same duty on
// the caller to check the range.
std::uint32_t big(std::string_view bytes, std::size_t at, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8U) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

bool startsWith(std::string_view bytes, std::string_view prefix)
{
    // A head shorter than the prefix yields a shorter substr, which compares unequal, so no length
    // check is needed before calling this.
    return bytes.substr(0, prefix.size()) == prefix;
}

bool fits(std::string_view head, std::size_t at, std::size_t size)
{
    // Compares against the bytes left rather than testing at + size, which could wrap around for a
    // huge offset taken from a file and then pass.
    return at <= head.size() && size <= head.size() - at;
}

// Four bytes that could name a chunk: printable ASCII.
bool chunkIdAt(std::string_view head, std::size_t at)
{
    if (!fits(head, at, 4)) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(head[at + i]);
        if (byte < 0x20 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

// How likely a chunk starts at `at`: 2 for a name a WAV holds, 1 for any
// printable name whose size fits in the file, 0 for none. After an
// odd-sized chunk, the next one is found where it is likelier, after the
// pad byte or without it.
int chunkLikelihood(std::string_view head, std::uint64_t at, std::uint64_t fileSize)
{
    if (!chunkIdAt(head, at)) {
        return 0;
    }
    static constexpr std::string_view known[] = {"data", "fmt ", "LIST", "fact", "JUNK", "PAD ",
                                                 "bext", "cue ", "smpl", "inst", "id3 ", "ID3 ",
                                                 "acid", "PEAK", "iXML", "cart", "labl", "note"};
    // chunkIdAt has already shown that four bytes are there, so this substr is whole.
    const std::string_view id = head.substr(at, 4);
    if (std::any_of(std::begin(known), std::end(known), [id](std::string_view name) { return id == name; })) {
        return 2;
    }
    // The head ends inside the size field, so the size cannot be tested and a printable name is
    // all there is to go by.
    if (!fits(head, at + 4, 4)) {
        return 1;
    }
    const std::uint64_t size = little(head, at + 4, 4);
    // The condition is the whole "or" expression, since ?: binds more loosely than ||. The sum is
    // made in 64 bits, so a size near 4 GiB cannot wrap and seem to fit.
    return fileSize == unknownSize || at + 8 + size <= fileSize ? 1 : 0;
}

constexpr std::uint16_t extensibleTag = 0xFFFE;

// The fields of a WAVE format chunk (WAVEFORMATEX, and the sub-format of
// WAVEFORMATEXTENSIBLE) whose body starts at `at`.
void readFormatChunk(std::string_view head, std::size_t at, std::uint64_t size, SoundFormat& format)
{
    format.formatTag = static_cast<std::uint16_t>(little(head, at, 2));
    format.channels = static_cast<std::uint16_t>(little(head, at + 2, 2));
    format.rate = little(head, at + 4, 4);
    format.byteRate = little(head, at + 8, 4);
    format.blockAlign = static_cast<std::uint16_t>(little(head, at + 12, 2));
    format.bits = static_cast<std::uint16_t>(little(head, at + 14, 2));
    if (format.formatTag == extensibleTag && size >= 40 && fits(head, at, 26)) {
        format.extensible = true;
        format.validBits = static_cast<std::uint16_t>(little(head, at + 18, 2));
        format.channelMask = little(head, at + 20, 4);
        // The sub-format GUID's first two bytes are the tag; the rest is
        // the same for every tag of WAVEFORMATEX's.
        format.formatTag = static_cast<std::uint16_t>(little(head, at + 24, 2));
        static constexpr std::string_view guidRest{"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14};
        format.pcmSubFormat = format.formatTag == 1 && fits(head, at + 26, 14) && head.substr(at + 26, 14) == guidRest;
    }
}

// No channels, no rate, or samples of no bits: a compressed encoding
// (GSM 6.10 says 0 bits) may leave the bits out, PCM may not.
bool liesAboutItsFormat(const SoundFormat& format)
{
    // Tag 1 is integer PCM and 3 is float; both need a sample width to be decoded.
    const bool pcm = format.formatTag == 1 || format.formatTag == 3;
    return format.channels == 0 || format.rate == 0 || (format.bits == 0 && pcm);
}

// An estimate of frames as a count: a header may claim a size and a bit
// rate whose quotient no 64-bit count holds, and a double beyond it has
// no integer value.
std::uint64_t framesAt(double estimate)
{
    constexpr double most = 18446744073709549568.0;  // the largest double below 2^64
    return estimate >= most ? static_cast<std::uint64_t>(most)
                            : estimate > 0 ? static_cast<std::uint64_t>(estimate) : 0;
}

// The frames the layout gives where the header does not count them: the
// data's bytes over the frame's (PCM), or over the byte rate.
void framesFromData(SoundFormat& format)
{
    if (!format.dataChunk || format.frames.has_value()) {
        return;
    }
    std::uint64_t bytes = format.dataSize;
    if (format.fileSize != unknownSize) {
        const std::uint64_t present =
            format.fileSize > format.dataOffset ? format.fileSize - format.dataOffset : 0;
        if (format.dataSizeUnknown || bytes > present) {
            bytes = present;
        }
    } else if (format.dataSizeUnknown) {
        return;
    }
    const bool pcm = format.formatTag == 1 || format.formatTag == 3 || format.formatTag == 6 ||
                     format.formatTag == 7;
    if (pcm && format.blockAlign > 0) {
        format.frames = bytes / format.blockAlign;
    } else if (format.byteRate > 0 && format.rate > 0) {
        format.frames = framesAt(static_cast<double>(bytes) / format.byteRate * format.rate);
        format.framesEstimated = true;
    }
}

// RIFF WAVE and RF64: the chunks after the header, to the format chunk and
// the data chunk. A format chunk cut short, or none in the head, is
// truncated. Odd-sized chunks are followed as the file lays them out: a
// chunk name after the pad byte, else right after the chunk.
SoundFormat readWave(std::string_view head, std::uint64_t fileSize, bool rf64)
{
    SoundFormat format;
    format.kind = SoundKind::truncated;
    format.fileSize = fileSize;
    format.riffSize = little(head, 4, 4);
    bool haveFormat = false;
    std::uint64_t rf64DataSize = 0;
    std::uint64_t at = 12;
    while (at + 8 <= head.size()) {
        const std::string_view id = head.substr(at, 4);
        const std::uint32_t size = little(head, at + 4, 4);
        const std::uint64_t body = at + 8;
        const std::uint64_t end = body + size;
        if (size == 0 && id != "data" && !format.dataChunk) {
            format.emptyChunk = true;
        }
        if (id == "fmt " && haveFormat) {
            // Players differ in which they read: the first is told.
            format.formatChunks = 2;
        } else if (id == "fmt ") {
            if (size < 16 || !fits(head, body, 16)) {
                return format;
            }
            readFormatChunk(head, body, size, format);
            format.formatChunkSize = size;
            format.formatChunks = 1;
            haveFormat = true;
        } else if (id == "ds64" && rf64 && fits(head, body, 24)) {
            rf64DataSize = little64(head, body + 8);
        } else if (id == "fact" && size >= 4 && fits(head, body, 4) && format.formatTag != 1) {
            format.frames = little(head, body, 4);
        } else if (id == "LIST" && size >= 4 && head.substr(body, 4) == "INFO" &&
                   fits(head, body, size) && !format.dataChunk) {
            format.infoOffset = static_cast<std::uint32_t>(body + 4);
            format.infoSize = size - 4;
        } else if (id == "data" && !format.dataChunk) {
            format.dataChunk = true;
            format.dataBeforeFormat = !haveFormat;
            format.dataOffset = body;
            format.dataSize = rf64 && size == 0xFFFFFFFFU ? rf64DataSize : size;
            format.dataSizeUnknown = !rf64 && size == 0xFFFFFFFFU;
            if (haveFormat) {
                break;
            }
        }
        if (!format.dataChunk && fileSize != unknownSize && end > fileSize) {
            format.chunkPastEnd = true;
            break;
        }
        if (format.dataChunk && (format.dataSizeUnknown || end > head.size()) && haveFormat) {
            break;
        }
        at = end;
        if ((size & 1U) != 0) {
            const bool padded =
                chunkLikelihood(head, at + 1, fileSize) >= chunkLikelihood(head, at, fileSize);
            if (!format.dataChunk && format.oddChunk == OddChunk::none) {
                format.oddChunk = padded ? OddChunk::padded : OddChunk::unpadded;
            }
            at += padded ? 1 : 0;
        }
    }
    if (!haveFormat) {
        return format;
    }
    format.kind = rf64 ? SoundKind::rf64 : SoundKind::wav;
    if (liesAboutItsFormat(format)) {
        format = SoundFormat{};
        return format;
    }
    framesFromData(format);
    return format;
}

// Sony Wave64: chunks named by GUIDs whose first four bytes are the RIFF
// names, sizes of 64 bits that count their own header, aligned to 8.
SoundFormat readWave64(std::string_view head, std::uint64_t fileSize)
{
    SoundFormat format;
    format.kind = SoundKind::truncated;
    format.fileSize = fileSize;
    bool haveFormat = false;
    std::uint64_t at = 40;
    while (fits(head, at, 24)) {
        const std::string_view id = head.substr(at, 4);
        const std::uint64_t size = little64(head, at + 16);
        // A size that counts less than its own header, or that would carry
        // the walk past any 64-bit offset, ends it.
        if (size < 24 || size > UINT64_MAX - 7 - at) {
            break;
        }
        if (id == "fmt " && fits(head, at + 24, 16)) {
            readFormatChunk(head, at + 24, size - 24, format);
            haveFormat = true;
        } else if (id == "data") {
            format.dataChunk = true;
            format.dataOffset = at + 24;
            format.dataSize = size - 24;
            break;
        }
        at += (size + 7) & ~std::uint64_t{7};
    }
    if (!haveFormat) {
        return format;
    }
    format.kind = SoundKind::w64;
    if (liesAboutItsFormat(format)) {
        return SoundFormat{};
    }
    framesFromData(format);
    return format;
}

// An IEEE 754 extended-precision number, big-endian: AIFF's sample rate.
double extended(std::string_view bytes, std::size_t at)
{
    // Masks off the sign bit, since a sample rate has no use for one.
    const std::uint32_t exponent = big(bytes, at, 2) & 0x7FFFU;
    const double mantissa =
        static_cast<double>(big(bytes, at + 2, 4)) * 4294967296.0 + big(bytes, at + 6, 4);
    if (exponent == 0 && mantissa == 0) {
        return 0;
    }
    // The mantissa is read as a 64-bit integer whose top bit is worth one, hence the extra 63
    // beside the exponent's bias of 16383. For 44100 Hz the exponent is 16398 and the mantissa
    // 0xAC44 times 2^48, so the shift is -48 and 44100 comes out.
    return std::ldexp(mantissa, static_cast<int>(exponent) - 16383 - 63);
}

// AIFF and AIFF-C: big-endian chunks; COMM holds the channels, the frames,
// the bits and the rate.
SoundFormat readAiff(std::string_view head, std::uint64_t fileSize, bool compressed)
{
    SoundFormat format;
    format.kind = SoundKind::truncated;
    format.fileSize = fileSize;
    std::uint64_t at = 12;
    while (at + 8 <= head.size()) {
        const std::string_view id = head.substr(at, 4);
        const std::uint32_t size = big(head, at + 4, 4);
        // The 18 bytes are 2 of channels, 4 of frames, 2 of bits and 10 of extended-precision
        // rate. A COMM chunk that is too short or cut off is stepped over, which leaves the kind
        // truncated.
        if (id == "COMM" && size >= 18 && fits(head, at + 8, 18)) {
            format.kind = compressed ? SoundKind::aifc : SoundKind::aiff;
            format.channels = static_cast<std::uint16_t>(big(head, at + 8, 2));
            format.frames = big(head, at + 10, 4);
            format.bits = static_cast<std::uint16_t>(big(head, at + 14, 2));
            const double rate = extended(head, at + 16);
            // Casting a double outside the target's range is undefined, so rates below 1 or from
            // 2^32 up become 0, for which soundSeconds gives no length.
            format.rate = rate >= 1 && rate < 4294967296.0 ? static_cast<std::uint32_t>(rate) : 0;
            // The search ends at COMM without looking for the sound data, so dataChunk and the
            // data's position are not filled in for AIFF.
            return format;
        }
        // AIFF pads odd-sized chunks. A 5-byte body moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + static_cast<std::uint64_t>(size) + (size & 1U);
    }
    return format;
}

// Sun/NeXT AU: a big-endian header of six fields, each of 32 bits. An
// encoding or a channel count past 16 bits is no AU that anything made:
// the header lies, as a WAV with no channels does.
SoundFormat readAu(std::string_view head, std::uint64_t fileSize)
{
    SoundFormat format;
    format.fileSize = fileSize;
    if (head.size() < 24) {
        format.kind = SoundKind::truncated;
        return format;
    }
    const std::uint32_t encoding = big(head, 12, 4);
    const std::uint32_t channels = big(head, 20, 4);
    format.rate = big(head, 16, 4);
    if (encoding > 0xFFFFU || channels == 0 || channels > 0xFFFFU || format.rate == 0) {
        return SoundFormat{};
    }
    format.kind = SoundKind::au;
    format.dataOffset = big(head, 4, 4);
    format.dataSize = big(head, 8, 4);
    format.dataSizeUnknown = format.dataSize == 0xFFFFFFFFU;
    format.formatTag = static_cast<std::uint16_t>(encoding);
    format.channels = static_cast<std::uint16_t>(channels);
    // The bytes of a sample of the linear encodings; 0 for the others
    // (encoding 0 is "unspecified"), whose frames are not counted here.
    static constexpr std::array<std::uint8_t, 8> bytesOf = {0, 1, 1, 2, 3, 4, 4, 8};
    const std::uint64_t sampleBytes = encoding < bytesOf.size() ? bytesOf[encoding] : 0;
    if (sampleBytes == 0) {
        return format;
    }
    format.bits = static_cast<std::uint16_t>(sampleBytes * 8);
    const std::uint64_t frameBytes = sampleBytes * channels;
    if (frameBytes <= 0xFFFFU) {
        format.blockAlign = static_cast<std::uint16_t>(frameBytes);
    }
    std::uint64_t bytes = format.dataSize;
    if (fileSize != unknownSize && (format.dataSizeUnknown || format.dataOffset + bytes > fileSize)) {
        bytes = fileSize > format.dataOffset ? fileSize - format.dataOffset : 0;
    }
    if (!format.dataSizeUnknown || fileSize != unknownSize) {
        format.frames = bytes / frameBytes;
    }
    return format;
}

// FLAC's STREAMINFO block, whose body starts at `at`: 20 bits of rate, 3 of
// channels less one, 5 of bits less one, 36 of frames (0: not told).
void readStreamInfo(std::string_view head, std::size_t at, SoundFormat& format)
{
    // Eighteen bytes reach to the end of the frame count. With fewer, the format is left as it
    // was.
    if (!fits(head, at, 18)) {
        return;
    }
    // The ten bytes skipped are block and frame sizes. A value of 0x0AC442F0 splits into a rate of
    // 0x0AC44 (44100), channels 1 + 1 = 2, bits 15 + 1 = 16 and, in the lowest four bits, the top
    // of the frame count, here 0.
    const std::uint32_t packed = big(head, at + 10, 4);
    format.rate = packed >> 12U;
    format.channels = static_cast<std::uint16_t>(((packed >> 9U) & 0x7U) + 1);
    format.bits = static_cast<std::uint16_t>(((packed >> 4U) & 0x1FU) + 1);
    const std::uint64_t frames = (static_cast<std::uint64_t>(packed & 0xFU) << 32U) | big(head, at + 14, 4);
    if (frames > 0) {
        format.frames = frames;
    }
}

// The CRC of an Ogg page: polynomial 0x04C11DB7, no reflection, over the
// page with its own CRC field as zeros.
std::uint32_t oggCrc(std::string_view page)
{
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        // The page's own CRC sits in bytes 22 to 25 and was computed with that field zeroed, so
        // using the stored bytes would make the comparison in readOgg fail.
        const auto byte = i >= 22 && i < 26 ? 0U : static_cast<unsigned char>(page[i]);
        // The byte enters at the top of the register because this CRC shifts left, the high bit
        // first.
        crc ^= static_cast<std::uint32_t>(byte) << 24U;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000U) != 0 ? (crc << 1U) ^ 0x04C11DB7U : crc << 1U;
        }
    }
    return crc;
}

// Ogg: the first page's first packet names the codec and its channels and
// rate. A first page whose CRC fails, or that is not followed by another
// page, is a header over what is not Ogg.
SoundFormat readOgg(std::string_view head, std::uint64_t fileSize)
{
    SoundFormat format;
    format.fileSize = fileSize;
    if (head.size() < 27) {
        format.kind = SoundKind::truncated;
        return format;
    }
    // Byte 26 counts the entries of the segment table that follows the 27-byte header, so the
    // packet begins right after that table.
    const std::size_t segments = static_cast<unsigned char>(head[26]);
    const std::size_t packet = 27 + segments;
    // Eight bytes of packet are needed because "OpusHead", the longest signature compared below,
    // is that long.
    if (head.size() < packet + 8) {
        format.kind = SoundKind::truncated;
        return format;
    }
    std::size_t bodySize = 0;
    for (std::size_t i = 0; i < segments; ++i) {
        // Each table entry is the size of one segment, so their sum is the size of the page's
        // body.
        bodySize += static_cast<unsigned char>(head[27 + i]);
    }
    const std::string_view body = head.substr(packet);
    if (startsWith(body, std::string_view("\x01vorbis", 7))) {
        format.kind = SoundKind::oggVorbis;
        // If the packet is cut before its fields, the codec is still named, but channels and rate
        // are not filled in.
        if (fits(body, 0, 16)) {
            format.channels = static_cast<unsigned char>(body[11]);
            format.rate = little(body, 12, 4);
        }
    } else if (startsWith(body, "OpusHead")) {
        format.kind = SoundKind::oggOpus;
        if (fits(body, 0, 16)) {
            format.channels = static_cast<unsigned char>(body[9]);
            format.rate = 48000;  // Opus decodes at 48 kHz whatever it was made from
        }
    } else if (startsWith(body, "\x7f" "FLAC")) {
        format.kind = SoundKind::oggFlac;
        // The mapping header, then "fLaC" and the STREAMINFO block.
        if (fits(body, 0, 13) && body.substr(9, 4) == "fLaC") {
            // The 13 bytes up to the end of "fLaC" and the 4-byte header of the metadata block put
            // the STREAMINFO body at 17.
            readStreamInfo(body, 17, format);
            format.frames.reset();  // the last page's position tells the length
        }
    } else {
        format.kind = SoundKind::oggOther;
    }
    const std::size_t pageEnd = packet + bodySize;
    // The CRC covers the whole page, so a page that runs past the head cannot be checked, and
    // garbageAfterHeader is then left alone.
    if (pageEnd <= head.size()) {
        const bool crcHolds = oggCrc(head.substr(0, pageEnd)) == little(head, 22, 4);
        const bool lastPage = fileSize != unknownSize && pageEnd == fileSize;
        // If the head stops before four bytes of a next page, there is nothing to compare, and the
        // page counts as followed.
        const bool nextPage = pageEnd + 4 > head.size() || head.substr(pageEnd, 4) == "OggS";
        format.garbageAfterHeader = !crcHolds || (!lastPage && !nextPage) ||
                                    (fileSize != unknownSize && pageEnd >= fileSize);
    }
    return format;
}

// ---- MPEG audio ----

struct MpegHeader {
    std::uint32_t frameBytes = 0;  // the whole frame, header included
    std::uint32_t samples = 0;     // per channel
    std::uint32_t rate = 0;
    std::uint32_t bitRate = 0;     // bits per second
    std::uint16_t channels = 0;
    std::uint32_t sideInfo = 0;    // Layer III: the side information after the header
};

// An MPEG audio frame header: the sync bits, a layer, a bit rate and a
// sampling rate that are not the reserved values, nor a free bit rate
// (whose frames cannot be measured).
std::optional<MpegHeader> mpegHeaderAt(std::string_view bytes, std::size_t at)
{
    if (!fits(bytes, at, 4)) {
        return std::nullopt;
    }
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[at + 2]);
    const auto b3 = static_cast<unsigned char>(bytes[at + 3]);
    const unsigned version = (b1 >> 3U) & 0x3U;  // 0: 2.5, 2: 2, 3: 1
    const unsigned layer = 4 - ((b1 >> 1U) & 0x3U);  // 4: reserved
    const unsigned bitIndex = b2 >> 4U;
    const unsigned rateIndex = (b2 >> 2U) & 0x3U;
    // The sync pattern is just eleven set bits, which other data can show by chance, so the
    // reserved values are turned away too. They would also index past the tables below or divide
    // by zero.
    if (static_cast<unsigned char>(bytes[at]) != 0xFF || (b1 & 0xE0U) != 0xE0U || version == 1 ||
        layer == 4 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3) {
        return std::nullopt;
    }
    // Kilobits per second, by MPEG-1 or the later versions, then layer, then the header's index.
    // The zero in each row stands for the free bit rate, which has been rejected above.
    static constexpr std::uint16_t bitRates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr std::uint32_t rates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    MpegHeader header;
    header.bitRate = bitRates[mpeg1 ? 0 : 1][layer - 1][bitIndex] * 1000U;
    // MPEG-2 halves the MPEG-1 rates and version 2.5 quarters them: 44100 becomes 22050 or 11025.
    header.rate = rates[rateIndex] >> (mpeg1 ? 0U : version == 2 ? 1U : 2U);
    // Channel mode 3 is mono. Stereo, joint stereo and dual channel all count as two.
    header.channels = (b3 >> 6U) == 3 ? 1 : 2;
    const std::uint32_t padding = (b2 >> 1U) & 0x1U;
    if (layer == 1) {
        header.samples = 384;
        header.frameBytes = (12 * header.bitRate / header.rate + padding) * 4;
    } else {
        header.samples = layer == 3 && !mpeg1 ? 576 : 1152;
        // At 128000 bits a second and 44100 Hz in MPEG-1 Layer III, 1152 / 8 * 128000 / 44100
        // rounds down to 417 bytes, or 418 with the padding bit set. Dividing by the rate last
        // keeps the precision.
        header.frameBytes = header.samples / 8 * header.bitRate / header.rate + padding;
    }
    if (layer == 3) {
        header.sideInfo = mpeg1 ? (header.channels == 1 ? 17 : 32) : (header.channels == 1 ? 9 : 17);
    }
    return header;
}

// The frames a Xing, Info or VBRI header in the first frame (at `at`)
// declares; such a frame carries no sound.
std::optional<std::uint64_t> mpegDeclaredFrames(std::string_view bytes, std::size_t at,
                                                const MpegHeader& header)
{
    // The Xing or Info header lies where the sound would begin, after the 4-byte frame header and
    // the side information, so its place changes with version and channels.
    const std::size_t xing = at + 4 + header.sideInfo;
    if (fits(bytes, xing, 12) &&
        (bytes.substr(xing, 4) == "Xing" || bytes.substr(xing, 4) == "Info")) {
        // Bit 0 of the flags says whether a frame count is present. Without this test, another
        // field would be read as the count.
        if ((big(bytes, xing + 4, 4) & 0x1U) != 0) {
            return big(bytes, xing + 8, 4);
        }
        return std::uint64_t{0};  // a header without a count: still no sound
    }
    // VBRI sits a fixed 32 bytes after the frame header, whatever the size of the side
    // information.
    const std::size_t vbri = at + 4 + 32;
    if (fits(bytes, vbri, 18) && bytes.substr(vbri, 4) == "VBRI") {
        return big(bytes, vbri + 14, 4);
    }
    return std::nullopt;
}

// The size of an ID3v2 tag at the start, header and footer included.
std::uint64_t id3Size(std::string_view head)
{
    // Each size byte carries 7 bits, so that a tag never imitates the sync pattern. The bytes 00
    // 00 02 01 give 2 * 128 + 1 = 257, and with the 10-byte header the tag takes 267. Callers must
    // have ten bytes at hand.
    const std::uint64_t size = (static_cast<std::uint64_t>(head[6] & 0x7F) << 21U) |
                               (static_cast<std::uint64_t>(head[7] & 0x7F) << 14U) |
                               (static_cast<std::uint64_t>(head[8] & 0x7F) << 7U) |
                               static_cast<std::uint64_t>(head[9] & 0x7F);
    const bool footer = (static_cast<unsigned char>(head[5]) & 0x10U) != 0;
    return 10 + size + (footer ? 10 : 0);
}

SoundFormat readMpeg(std::string_view head, std::uint64_t fileSize)
{
    SoundFormat format;
    format.fileSize = fileSize;
    std::uint64_t audio = 0;
    if (startsWith(head, "ID3")) {
        if (head.size() < 10) {
            format.kind = SoundKind::truncated;
            return format;
        }
        audio = id3Size(head);
        if (audio + 4 > head.size()) {
            // A tag longer than the head: the frames lie past it, unseen.
            format.kind = audio >= soundHeadSize ? SoundKind::mp3 : SoundKind::truncated;
            format.dataOffset = audio;
            return format;
        }
    }
    const std::optional<MpegHeader> header = mpegHeaderAt(head, audio);
    if (!header) {
        return format;
    }
    format.kind = SoundKind::mp3;
    format.channels = header->channels;
    format.rate = header->rate;
    format.dataOffset = audio;
    if (const std::optional<std::uint64_t> declared = mpegDeclaredFrames(head, audio, *header)) {
        if (*declared > 0) {
            format.frames = *declared * header->samples;
        }
    } else if (fileSize != unknownSize && fileSize > audio && header->bitRate > 0) {
        // No count: as a constant bit rate would have it.
        format.frames = framesAt(static_cast<double>(fileSize - audio) * 8 / header->bitRate * header->rate);
        format.framesEstimated = true;
    }
    return format;
}

// Formats told by their first bytes alone, as libsndfile reads them.
SoundKind kindByMagic(std::string_view head)
{
    using Magic = std::pair<std::string_view, SoundKind>;
    static constexpr Magic magics[] = {
        {"caff", SoundKind::caf},
        {"NIST_1A", SoundKind::nist},
        {"Creative Voice File\x1a", SoundKind::voc},
        {" paf", SoundKind::paf},
        {"fap ", SoundKind::paf},
        {"2BIT", SoundKind::avr},
        {"ALawSoundFile", SoundKind::wve},
        {"Extended Instrument:", SoundKind::xi},
        {"PVF1\n", SoundKind::pvf},
        {"MATLAB 5.0 MAT-file", SoundKind::mat5},
        {"DiamondWare ", SoundKind::dwd},
        {"LM8953", SoundKind::txw},
    };
    const auto* found = std::find_if(std::begin(magics), std::end(magics),
                                     [head](const Magic& magic) { return startsWith(head, magic.first); });
    if (found != std::end(magics)) {
        return found->second;
    }
    // IRCAM: a marker of 0x64 0xA3, a machine byte and 0, either way round.
    if (head.size() >= 4) {
        const auto b = [&head](std::size_t i) { return static_cast<unsigned char>(head[i]); };
        if ((b(0) == 0x64 && b(1) == 0xA3 && b(2) >= 1 && b(2) <= 4 && b(3) == 0) ||
            (b(0) == 0 && b(1) >= 1 && b(1) <= 4 && b(2) == 0xA3 && b(3) == 0x64)) {
            return SoundKind::ircam;
        }
        // A MIDI sample dump: its system-exclusive header.
        if (b(0) == 0xF0 && b(1) == 0x7E && (b(2) & 0x80U) == 0 && b(3) == 0x01) {
            return SoundKind::sds;
        }
    }
    return SoundKind::notSound;
}

}  // namespace

SoundFormat readSoundFormat(std::string_view head, std::uint64_t fileSize)
{
    if (fileSize == unknownSize && head.size() < soundHeadSize) {
        fileSize = head.size();
    }
    SoundFormat format;
    format.fileSize = fileSize;
    const bool riff = startsWith(head, "RIFF");
    if (riff || startsWith(head, "RF64")) {
        if (head.size() < 12) {
            format.kind = SoundKind::truncated;
            return format;
        }
        return head.substr(8, 4) == "WAVE" ? readWave(head, fileSize, !riff) : format;
    }
    if (startsWith(head, std::string_view("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16))) {
        return readWave64(head, fileSize);
    }
    if (startsWith(head, "FORM") && head.size() >= 12) {
        const std::string_view form = head.substr(8, 4);
        if (form == "AIFF" || form == "AIFC") {
            return readAiff(head, fileSize, form == "AIFC");
        }
        format.kind = form == "8SVX" ? SoundKind::iff8svx : SoundKind::notSound;
        return format;
    }
    if (startsWith(head, ".snd")) {
        return readAu(head, fileSize);
    }
    if (startsWith(head, "OggS")) {
        return readOgg(head, fileSize);
    }
    if (startsWith(head, "fLaC")) {
        format.kind = head.size() >= 8 ? SoundKind::flac : SoundKind::truncated;
        if (head.size() >= 8 && (static_cast<unsigned char>(head[4]) & 0x7FU) == 0) {
            readStreamInfo(head, 8, format);
        }
        return format;
    }
    format.kind = kindByMagic(head);
    if (format.kind != SoundKind::notSound || readFfmpegOnlyFormat(head, format)) {
        return format;
    }
    return readMpeg(head, fileSize);
}

// To be called after readSoundFormat, whose kind decides whether the tail is looked at. If no
// usable page is found, the frames stay as they were.
void readSoundEnd(std::string_view tail, SoundFormat& format)
{
    if (format.kind != SoundKind::oggVorbis && format.kind != SoundKind::oggOpus &&
        format.kind != SoundKind::oggFlac) {
        return;
    }
    // The last page whose header lies whole in the tail: its granule
    // position counts the frames up to its end.
    for (std::size_t at = tail.rfind("OggS"); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : tail.rfind("OggS", at - 1)) {
        // "OggS" can turn up inside packet data, so the version byte that follows it must be 0 as
        // well. The 27 bytes are the fixed part of a page header.
        if (fits(tail, at, 27) && tail[at + 4] == '\0') {
            const std::uint64_t granule = little64(tail, at + 6);
            if (granule == UINT64_MAX) {
                continue;  // a page on which no packet ends
            }
            format.frames = granule;
            return;
        }
    }
}

InfoStrings readInfoStrings(std::string_view head, const SoundFormat& format)
{
    InfoStrings strings;
    // An offset of 0 means that readWave found no INFO list. The range is tested again because the
    // head is passed in separately, and the sum is made in 64 bits so it cannot wrap.
    if (format.infoOffset == 0 || format.infoOffset + std::uint64_t{format.infoSize} > head.size()) {
        return strings;
    }
    // Sub-chunks of a name, a size and a NUL-ended string, each padded to
    // an even size.
    const std::string_view body = head.substr(format.infoOffset, format.infoSize);
    std::size_t at = 0;
    while (at + 8 <= body.size()) {
        const std::string_view id = body.substr(at, 4);
        const std::uint32_t size = little(body, at + 4, 4);
        // The loop's condition ensures at + 8 is within the body, so the subtraction cannot go
        // below zero. A string that overruns the list ends the reading, and those found before it
        // are kept.
        if (size > body.size() - at - 8) {
            break;
        }
        std::string_view text = body.substr(at + 8, size);
        // Without a NUL, find gives npos and substr keeps the whole text.
        text = text.substr(0, text.find('\0'));
        if (id == "ISFT") {
            strings.software = text;
        } else if (id == "INAM") {
            strings.title = text;
        } else if (id == "ICMT") {
            strings.comment = text;
        }
        // A size of 5 moves on by 14 bytes. If the last pad byte is missing, the position passes
        // the end and the loop stops.
        at += 8 + static_cast<std::size_t>(size) + (size & 1U);
    }
    return strings;
}

std::optional<double> soundSeconds(const SoundFormat& format)
{
    // A zero rate would make the division give infinity or NaN, so it counts as an unknown length.
    if (!format.frames.has_value() || format.rate == 0) {
        return std::nullopt;
    }
    return static_cast<double>(*format.frames) / format.rate;
}

// ---- What the players make of it ----

namespace {

// Meaningful for WAV tags only: a mu-law AU file also has tag 1 and 8 bits, so callers must have
// the kind tested too.
bool isPcm8Or16(const SoundFormat& format)
{
    return format.formatTag == 1 && (format.bits == 8 || format.bits == 16);
}

// What PlaySound plays of a WAV's encodings: integer PCM of every depth,
// 32-bit float, A-law, mu-law and the two ADPCMs, through the codecs that
// come with Windows.
bool playSoundDecodes(const SoundFormat& format)
{
    switch (format.formatTag) {
    case 1: return format.bits == 8 || format.bits == 16 || format.bits == 24 || format.bits == 32;
    case 3: return format.bits == 32;
    case 2: case 6: case 7: case 0x11: return true;
    default: return false;
    }
}

// A condition of the set of sounds taken as they are, and what a sound
// that does not meet it is told.
struct Taken {
    bool holds;
    PlayProblem otherwise;
};

// The set of RIFF WAVE sounds taken as they are: the headers the players'
// recordings show are played as written, for every player alike (what
// one plays and another does not, or plays only now and then, is outside
// it). A sound is told the first condition it does not meet; the
// encodings are the player's own.
PlayProblem outsideTheSet(const SoundFormat& format, Player player, bool encodingPlays)
{
    // Past the plain tag's channels, the speakers must be named, one for
    // each channel.
    const bool named = format.extensible && std::bitset<32>(format.channelMask).count() == format.channels;
    const std::uint16_t most = named ? mostChannels : mostPlainChannels;
    // Samples of whole bytes, whose frames the sizes count; a compressed
    // encoding's blocks are its own.
    const bool linear = format.formatTag == 1 || format.formatTag == 3 || format.formatTag == 6 ||
                        format.formatTag == 7;
    const std::uint64_t frameBytes = std::uint64_t{format.channels} * ((format.bits + 7U) / 8U);
    const bool sizeKnown = format.fileSize != unknownSize;
    const bool headWhole = sizeKnown && format.fileSize <= soundHeadSize;
    const std::uint64_t present =
        sizeKnown && format.fileSize > format.dataOffset ? format.fileSize - format.dataOffset : 0;
    const std::uint64_t frames = frameBytes > 0 ? format.dataSize / frameBytes : 0;
    // Every condition is worked out, whichever fails first: each must hold
    // up on any header (no division by a frame of no bytes).
    const Taken set[] = {
        {encodingPlays, PlayProblem::format},
        {!format.extensible || format.formatTag != 1 || format.pcmSubFormat, PlayProblem::subFormat},
        {format.channels >= 1 && format.channels <= most, PlayProblem::channels},
        {format.rate >= lowestRate && format.rate <= highestRate, PlayProblem::rate},
        {player != Player::playSound || !format.extensible || format.validBits == 0 ||
             format.validBits >= format.bits,
         PlayProblem::validBits},
        {format.formatChunks == 1, PlayProblem::formatChunks},
        // PCM's sizes as measured; a codec's format chunk carries its own
        // fields after the first 16 bytes (IMA ADPCM's is 20).
        {format.formatTag != 1 || (format.extensible ? format.formatChunkSize == 40
                                                     : format.formatChunkSize == 16 || format.formatChunkSize == 18),
         PlayProblem::formatChunkSize},
        {!linear || (frameBytes > 0 && format.blockAlign == frameBytes &&
                     format.byteRate == std::uint64_t{format.rate} * frameBytes),
         PlayProblem::frameSize},
        {!format.chunkPastEnd, PlayProblem::chunkPastEnd},
        {!format.emptyChunk, PlayProblem::emptyChunk},
        {format.oddChunk == OddChunk::none, PlayProblem::oddChunk},
        {format.dataChunk || !headWhole, PlayProblem::noData},
        {format.dataChunk, PlayProblem::dataBeyondHead},
        {!format.dataBeforeFormat, PlayProblem::dataBeforeFormat},
        {!format.dataSizeUnknown, PlayProblem::unknownDataSize},
        {format.dataSize > 0, PlayProblem::emptyData},
        {!linear || format.dataSize >= frameBytes, PlayProblem::holdsNothing},
        {sizeKnown && format.dataSize <= present, PlayProblem::dataPastEnd},
        {!linear || (frameBytes > 0 && format.dataSize % frameBytes == 0), PlayProblem::partialFrame},
        {format.riffSize > 0 && format.riffSize < refusedRiffSize && sizeKnown &&
             std::uint64_t{format.riffSize} + 8 == format.fileSize,
         PlayProblem::riffSize},
        {!linear || frames >= shortestHeardFrames(format.rate), PlayProblem::tooShort},
    };
    const Taken* unmet = std::find_if(std::begin(set), std::end(set), [](const Taken& condition) { return !condition.holds; });
    return unmet != std::end(set) ? unmet->otherwise : PlayProblem::none;
}

// Fewer frames or milliseconds than are reliably heard, where the length
// is told.
bool shorterThanHeard(const SoundFormat& format)
{
    return format.frames.has_value() && *format.frames < shortestHeardFrames(format.rate);
}

std::string_view playerName(Player player)
{
    return player == Player::eventSounds ? "the desktop's event sounds" : "PlaySound";
}

std::string_view playerFormats(Player player)
{
    return player == Player::eventSounds
               ? "8- or 16-bit PCM WAV and Ogg Vorbis"
               : "PCM WAV of 8, 16, 24 or 32 bits, 32-bit float, A-law, mu-law and ADPCM WAV";
}

}  // namespace

Player systemPlayer(bool forWindows)
{
    return forWindows ? Player::playSound : Player::eventSounds;
}

PlayProblem playProblem(const SoundFormat& format, Player player)
{
    switch (format.kind) {
    case SoundKind::notSound: return PlayProblem::notSound;
    case SoundKind::truncated: return PlayProblem::truncated;
    case SoundKind::wav: break;
    case SoundKind::oggVorbis:
        if (player != Player::eventSounds) {
            return PlayProblem::format;
        }
        if (format.garbageAfterHeader) {
            return PlayProblem::notOggPages;
        }
        if (format.channels == 0 || format.channels > mostChannels) {
            return PlayProblem::channels;
        }
        if (format.rate < lowestRate || format.rate > highestRate) {
            return PlayProblem::rate;
        }
        // Taken only when it decodes whole, as one stream, to its end.
        if (format.vorbis != VorbisDecode::whole) {
            return PlayProblem::vorbisDecode;
        }
        if (shorterThanHeard(format)) {
            return PlayProblem::tooShort;
        }
        return PlayProblem::none;
    default: return PlayProblem::format;
    }
    return outsideTheSet(format, player,
                         player == Player::eventSounds ? isPcm8Or16(format) : playSoundDecodes(format));
}

std::string playProblemText(const SoundFormat& format, PlayProblem problem, Player player)
{
    const std::string who{playerName(player)};
    switch (problem) {
    case PlayProblem::none: return {};
    case PlayProblem::notSound: return "not sound data";
    case PlayProblem::truncated: return "a sound file cut short before its format";
    case PlayProblem::format:
        return soundFormatText(format) + ": " + who + " play" + (player == Player::playSound ? "s " : " ") +
               std::string{playerFormats(player)};
    case PlayProblem::channels:
        return std::to_string(format.channels) + (format.channels == 1 ? " channel: " : " channels: ") +
               who + " play" + (player == Player::playSound ? "s" : "") + " 1 to " +
               std::to_string(mostPlainChannels) + " channels (up to " + std::to_string(mostChannels) +
               " as WAVE_FORMAT_EXTENSIBLE naming a speaker for each)";
    case PlayProblem::rate:
        return std::to_string(format.rate) + " Hz: " + who + " play" +
               (player == Player::playSound ? "s " : " ") + std::to_string(lowestRate) + " to " +
               std::to_string(highestRate) + " Hz";
    case PlayProblem::validBits:
        return std::to_string(format.validBits) + " valid bits of " + std::to_string(format.bits) +
               ": PlaySound refuses samples whose bits are not all valid";
    case PlayProblem::noData: return "no data chunk: there is no sound to play";
    case PlayProblem::emptyData:
        // A recording stopped before its header was finished says 0 over
        // the sound it holds, which a decoder may read all the same.
        if (format.fileSize != unknownSize && format.fileSize > format.dataOffset) {
            return "a data chunk of size 0 with " + std::to_string(format.fileSize - format.dataOffset) +
                   " bytes after it (as a recording left unfinished has): its header says there is "
                   "no sound to play";
        }
        return "a data chunk of size 0: there is no sound to play";
    case PlayProblem::unknownDataSize:
        return "a data chunk of size 0xFFFFFFFF (a length not known when it was written): " + who +
               " refuse" + (player == Player::playSound ? "s" : "") + " it";
    case PlayProblem::dataPastEnd:
        return "a data chunk of " + std::to_string(format.dataSize) + " bytes where the file holds " +
               std::to_string(format.fileSize > format.dataOffset ? format.fileSize - format.dataOffset : 0) +
               " after its header";
    case PlayProblem::chunkPastEnd: return "a chunk before the sound data runs past the end of the file";
    case PlayProblem::oddChunk:
        return format.oddChunk == OddChunk::padded
                   ? "an odd-sized chunk before the sound data, padded to an even size: the "
                     "desktop's event sounds take the pad byte for the next chunk"
                   : "an odd-sized chunk before the sound data without its pad byte: PlaySound "
                     "refuses it";
    case PlayProblem::formatChunks:
        return "more than one format chunk: the players do not all read the same one";
    case PlayProblem::formatChunkSize:
        return "a format chunk of " + std::to_string(format.formatChunkSize) +
               " bytes: a sound is taken as it is with a PCM format chunk of 16 or 18 bytes, or of 40 "
               "as WAVE_FORMAT_EXTENSIBLE";
    case PlayProblem::subFormat:
        return "a WAVE_FORMAT_EXTENSIBLE sub-format whose GUID is not PCM's";
    case PlayProblem::frameSize: {
        const std::uint64_t frameBytes = static_cast<std::uint64_t>(format.channels) * ((format.bits + 7U) / 8U);
        const std::string channels = std::to_string(format.channels) + (format.channels == 1 ? " channel" : " channels");
        const std::string made = std::to_string(frameBytes) + " and " + std::to_string(frameBytes * format.rate);
        return "a block alignment of " + std::to_string(format.blockAlign) + " bytes and a byte rate of " +
               std::to_string(format.byteRate) + " where " + channels + " of " + std::to_string(format.bits) +
               " bits at " + std::to_string(format.rate) + " Hz take " + made;
    }
    case PlayProblem::emptyChunk: return "a chunk of size 0 before the sound data";
    case PlayProblem::dataBeforeFormat: return "its data chunk comes before its format chunk";
    case PlayProblem::dataBeyondHead:
        return "no data chunk in its first " + std::to_string(soundHeadSize) +
               " bytes: a sound is taken as it is only with its data chunk there";
    case PlayProblem::riffSize:
        if (format.riffSize == 0) {
            return "a RIFF size of 0: the desktop's event sounds refuse it";
        }
        if (format.riffSize >= refusedRiffSize) {
            return "a RIFF size of " + std::to_string(format.riffSize) +
                   " bytes: the desktop's event sounds refuse 64 MiB (" + std::to_string(refusedRiffSize) +
                   " bytes) and more";
        }
        return "a RIFF size of " + std::to_string(format.riffSize) + " bytes where the file holds " +
               (format.fileSize == unknownSize ? std::string{"an unknown number"}
                                               : std::to_string(format.fileSize >= 8 ? format.fileSize - 8 : 0)) +
               " after its first 8";
    case PlayProblem::tooShort:
        return std::to_string(format.frames.value_or(0)) + " frames at " + std::to_string(format.rate) +
               " Hz: a sound shorter than " + std::to_string(shortestFrames) + " frames or " +
               std::to_string(shortestMilliseconds) + " ms is heard at login only now and then, or not at all";
    case PlayProblem::partialFrame:
        return "sound data of " + std::to_string(format.dataSize) + " bytes, not a whole number of " +
               std::to_string(format.blockAlign) + "-byte frames";
    case PlayProblem::holdsNothing:
        return "sound data of " + std::to_string(format.dataSize) + " bytes, less than one frame: " +
               "there is no sound to play";
    case PlayProblem::notOggPages: return "an Ogg Vorbis header over data that is not Ogg";
    case PlayProblem::vorbisDecode:
        switch (format.vorbis) {
        case VorbisDecode::unchecked:
            return "Ogg Vorbis that this build cannot decode (it has no libvorbisfile) to know that it plays";
        case VorbisDecode::whole: return {};
        case VorbisDecode::unopened:
            return "Ogg Vorbis that libvorbisfile does not open (a header cut short or broken" +
                   (format.vorbisSays.empty() ? "" : "; libvorbisfile: " + format.vorbisSays) + "): " + who +
                   " refuse it";
        case VorbisDecode::chained:
            return "Ogg Vorbis of more than one stream chained: " + who + " play the first as silence";
        case VorbisDecode::broken:
            return "Ogg Vorbis whose pages do not decode to their end" +
                   (format.vorbisSays.empty() ? "" : " (libvorbisfile: " + format.vorbisSays + ")") + ": " +
                   who + " play it as silence or cut short";
        case VorbisDecode::empty: return "Ogg Vorbis of its headers alone: there is no sound to play";
        case VorbisDecode::tooLarge:
            return "Ogg Vorbis of " + std::to_string(format.frames.value_or(0)) + " frames: " + who +
                   " refuse 64 MiB of samples and more";
        }
        return {};
    }
    return {};
}

bool playsOnEveryPlayer(const SoundFormat& format)
{
    // An odd-sized chunk recorded before the data fails here whichever way it is laid out, since
    // each layout stops one of the two players. Ogg Vorbis fails too, because PlaySound does not
    // take it.
    return isPcm8Or16(format) && playProblem(format, Player::eventSounds) == PlayProblem::none &&
           playProblem(format, Player::playSound) == PlayProblem::none;
}

bool libsndfileReads(const SoundFormat& format)
{
    switch (format.kind) {
    case SoundKind::truncated:
    case SoundKind::notSound:
    case SoundKind::oggOther:
    case SoundKind::ffmpegOnly:
        return false;
    case SoundKind::wav:
    case SoundKind::rf64:
    case SoundKind::w64:
        switch (format.formatTag) {
        case 1: case 2: case 3: case 6: case 7: case 0x11: case 0x31: case 0x40: case 0x55: return true;
        default: return false;
        }
    // Named one by one, with no default: a kind added to the reader is a
    // build warning here until it is said whether libsndfile reads it.
    case SoundKind::au:
        // The linear encodings, the two laws and the G.72x ADPCMs.
        switch (format.formatTag) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 23: case 25: case 26: case 27: return true;
        default: return false;
        }
    case SoundKind::flac:
    case SoundKind::oggVorbis:
    case SoundKind::oggOpus:
    case SoundKind::oggFlac:
    case SoundKind::mp3:
        return libsndfileLacksText(format).empty();
    case SoundKind::aiff:
    case SoundKind::aifc:
    case SoundKind::caf:
    case SoundKind::ircam:
    case SoundKind::nist:
    case SoundKind::voc:
    case SoundKind::iff8svx:
    case SoundKind::paf:
    case SoundKind::avr:
    case SoundKind::wve:
    case SoundKind::xi:
    case SoundKind::pvf:
    case SoundKind::mat5:
    case SoundKind::sds:
    case SoundKind::dwd:
    case SoundKind::txw:
        return true;
    }
    return false;
}

std::string libsndfileLacksText(const SoundFormat& format)
{
    const LibsndfileDecoders& has = linkedLibsndfileDecoders();
    const auto lacks = [&has](const char* what, const char* library) {
        return "the linked " + (has.version.empty() ? std::string{"libsndfile"} : has.version) +
               " was built without " + what + ": a libsndfile built with " + library +
               " reads it, or a 16-bit PCM WAV made of it by another tool (sox, ffmpeg) plays";
    };
    switch (format.kind) {
    case SoundKind::mp3:
        return has.mpeg ? std::string{} : lacks("MPEG audio", "mpg123 (1.1.0 and later)");
    case SoundKind::flac:
        return has.flac ? std::string{} : lacks("FLAC", "libFLAC");
    case SoundKind::oggFlac:
        return has.flac && has.ogg ? std::string{} : lacks("FLAC in Ogg", "libFLAC and libogg");
    case SoundKind::oggVorbis:
        return has.vorbis ? std::string{} : lacks("Ogg Vorbis", "libvorbis and libogg");
    case SoundKind::oggOpus:
        return has.opus ? std::string{} : lacks("Ogg Opus", "libopus and libogg (1.0.29 and later)");
    default:
        return {};
    }
}

std::string soundFormatText(const SoundFormat& format)
{
    const auto layout = [&format](const std::string& kind) {
        return kind + ", " + std::to_string(format.channels) +
               (format.channels == 1 ? " channel, " : " channels, ") + std::to_string(format.rate) + " Hz";
    };
    switch (format.kind) {
    case SoundKind::wav:
    case SoundKind::rf64:
    case SoundKind::w64: {
        const std::string container = format.kind == SoundKind::wav    ? "WAV"
                                      : format.kind == SoundKind::rf64 ? "RF64"
                                                                       : "W64";
        const std::string bits = std::to_string(format.bits) + "-bit ";
        std::string kind;
        switch (format.formatTag) {
        case 1: kind = bits + "PCM " + container; break;
        case 3: kind = bits + "float " + container; break;
        case 2: kind = "MS ADPCM " + container; break;
        case 6: kind = "A-law " + container; break;
        case 7: kind = "mu-law " + container; break;
        case 0x11: kind = "IMA ADPCM " + container; break;
        case 0x31: kind = "GSM 6.10 " + container; break;
        case 0x40: kind = "G.721 ADPCM " + container; break;
        case 0x55: kind = "MP3 in " + container; break;
        default: kind = container + " of format " + std::to_string(format.formatTag); break;
        }
        if (format.extensible && format.validBits != 0 && format.validBits != format.bits) {
            kind += " (" + std::to_string(format.validBits) + " valid bits)";
        }
        return layout(kind);
    }
    case SoundKind::aiff: return layout(std::to_string(format.bits) + "-bit PCM AIFF");
    case SoundKind::aifc: return layout("AIFF-C");
    case SoundKind::au: {
        switch (format.formatTag) {
        case 1: return layout("mu-law AU");
        case 2: case 3: case 4: case 5: return layout(std::to_string(format.bits) + "-bit PCM AU");
        case 6: return layout("32-bit float AU");
        case 7: return layout("64-bit float AU");
        case 23: return layout("G.721 ADPCM AU");
        case 27: return layout("A-law AU");
        default: return layout("AU of encoding " + std::to_string(format.formatTag));
        }
    }
    case SoundKind::caf: return "CAF data";
    case SoundKind::oggVorbis: return "Ogg Vorbis data";
    case SoundKind::oggOpus: return "Opus data";
    case SoundKind::oggFlac: return "FLAC data in Ogg";
    case SoundKind::oggOther: return "Ogg data of another codec";
    case SoundKind::flac: return "FLAC data";
    case SoundKind::mp3: return "MP3 data";
    case SoundKind::ircam: return "IRCAM data";
    case SoundKind::nist: return "NIST SPHERE data";
    case SoundKind::voc: return "Creative Voice (VOC) data";
    case SoundKind::iff8svx: return "IFF 8SVX data";
    case SoundKind::paf: return "Ensoniq PARIS (PAF) data";
    case SoundKind::avr: return "AVR data";
    case SoundKind::wve: return "Psion alaw (WVE) data";
    case SoundKind::xi: return "FastTracker 2 instrument (XI) data";
    case SoundKind::pvf: return "Portable Voice Format (PVF) data";
    case SoundKind::mat5: return "MATLAB 5 sound data";
    case SoundKind::sds: return "MIDI sample dump (SDS) data";
    case SoundKind::dwd: return "DiamondWare (DWD) data";
    case SoundKind::txw: return "Yamaha TX16W data";
    case SoundKind::ffmpegOnly: return ffmpegFormatText(format.ffmpegFormat);
    case SoundKind::truncated: return "a sound file cut short before its format";
    case SoundKind::notSound: return "not sound data";
    }
    return "not sound data";
}

// ---- MPEG audio: the frames of a whole stream ----

std::size_t MpegFrameCount::needed() const
{
    switch (phase_) {
    case Phase::tag: return pending_.size() >= 3 && startsWith(pending_, "ID3") ? 10 : 3;
    case Phase::header: return 4;
    case Phase::firstFrame: return firstFrameBytes_;
    }
    return 4;
}

// The input may be split anywhere, even inside a header: what is incomplete waits in pending_ for
// the next call. Once ended_ is set, further bytes are ignored.
void MpegFrameCount::feed(std::string_view bytes)
{
    while (!bytes.empty() && !ended_) {
        // Tag and frame bodies are passed over by count and never buffered, so pending_ stays at
        // 64 bytes or less however long the stream is.
        if (skip_ > 0) {
            const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
            skip_ -= passed;
            bytes.remove_prefix(passed);
            continue;
        }
        const std::size_t want = needed();
        // needed is never below what is already pending, which keeps this subtraction from
        // wrapping. A change to the phases in step must preserve that.
        const std::size_t taken = std::min(want - pending_.size(), bytes.size());
        pending_.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        if (pending_.size() == want) {
            step();
        }
    }
}

void MpegFrameCount::step()
{
    switch (phase_) {
    case Phase::tag:
        if (pending_.size() < 10) {
            if (!startsWith(pending_, "ID3")) {
                // The three bytes stay in pending_, and the header phase asks for one more to make
                // four.
                phase_ = Phase::header;  // no tag: these bytes start the first frame
            }
            return;
        }
        skip_ = id3Size(pending_) - pending_.size();
        pending_.clear();
        phase_ = Phase::header;
        return;
    case Phase::header: {
        const std::optional<MpegHeader> header = mpegHeaderAt(pending_, 0);
        // A frame shorter than its own header would make the subtraction from frameBytes_ below
        // wrap around.
        if (!header || header->frameBytes < 4) {
            // Past the last frame: a trailing tag, or bytes of no frame.
            ended_ = true;
            return;
        }
        frameBytes_ = header->frameBytes;
        // Zero marks that no frame has been seen yet. The samples and the rate come from the first
        // frame and are not updated by later ones.
        if (samplesPerFrame_ == 0) {
            // The first frame: gathered far enough to see a Xing, Info or
            // VBRI header.
            samplesPerFrame_ = header->samples;
            rate_ = header->rate;
            // Sixty-four bytes suffice for mpegDeclaredFrames: a Xing header ends by 4 + 32 + 12 =
            // 48 and VBRI by 4 + 32 + 18 = 54. A shorter frame is gathered whole, so no byte of
            // the next one is taken.
            firstFrameBytes_ = std::min<std::uint32_t>(frameBytes_, 64);
            phase_ = Phase::firstFrame;
            // A frame of just 4 bytes is already complete, so it goes straight on to the next case
            // instead of waiting for more input.
            if (firstFrameBytes_ > pending_.size()) {
                return;
            }
        } else {
            // Counted as soon as its header is seen, so a last frame with a cut body is in the
            // count, and finish is what tells of it.
            ++frames_;
            skip_ = frameBytes_ - pending_.size();
            pending_.clear();
            return;
        }
        [[fallthrough]];
    }
    case Phase::firstFrame: {
        // The header is parsed again because pending_ still starts with the same four bytes. They
        // passed in the header phase, so the value can be used without a check.
        const std::optional<MpegHeader> header = mpegHeaderAt(pending_, 0);
        declared_ = mpegDeclaredFrames(pending_, 0, *header);
        if (!declared_) {
            ++frames_;  // a frame of sound, not one of information
        }
        // Of a 417-byte first frame 64 bytes are pending, which leaves 353 to pass over before the
        // next header.
        skip_ = frameBytes_ - pending_.size();
        pending_.clear();
        phase_ = Phase::header;
        return;
    }
    }
}

// To be called after the last feed; returns true if the stream did not stop inside a tag's body or
// a frame. One to three stray bytes after the last frame do not count as a cut.
bool MpegFrameCount::finish()
{
    // Ended inside a frame: the bytes to pass were never all there.
    cut_ = skip_ > 0 || (phase_ == Phase::firstFrame && !pending_.empty());
    return !cut_;
}
