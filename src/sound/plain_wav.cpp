// A plain PCM WAV as the players read it (see plain_wav.h).

#include "sound/plain_wav.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace sound {

namespace {

// Reads `bytes` bytes, lowest first, by shifting them in from the last to the first: 44 AC 00 00
// in hex gives 0xAC44, 44100. At most 4 fit the result, which is never sign-extended.
std::uint32_t le(const unsigned char* at, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8U) | at[i];
    }
    return value;
}

// Exactly `size` bytes from `at`, or false.
bool readExactly(SoundBytes& bytes, std::uint64_t at, unsigned char* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        std::size_t got = 0;
        // One read may bring fewer bytes than asked, so the loop goes on from where it stopped. A
        // read of nothing counts as a failure, or the loop would not end.
        if (!bytes.readAt(at + done, into + done, size - done, got) || got == 0) {
            return false;
        }
        done += got;
    }
    return true;
}

// The PCM sub-format's GUID after its first two bytes (the tag).
constexpr std::string_view pcmGuidTail{"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14};

// The format chunk's body (`size` bytes stated, `body` holding the first
// of them), checked: "" when it is plain PCM that is read here.
std::string readFormat(const unsigned char* body, std::uint32_t size, PlainWav& wav)
{
    // `size` is what the caller has read, at most 40 bytes, so a chunk that the file's end cuts
    // short is refused here too.
    if (size < 16) {
        return "a format chunk of " + std::to_string(size) + " bytes, too short for one";
    }
    std::uint32_t tag = le(body, 2);
    if (tag == 0xFFFE) {
        if (size < 40) {
            return "a WAVE_FORMAT_EXTENSIBLE format chunk of " + std::to_string(size) + " bytes, too short for one";
        }
        // The tail's 14 bytes from offset 26 end at byte 40, hence the size check before it.
        const std::string_view tail{reinterpret_cast<const char*>(body + 26), pcmGuidTail.size()};
        // Any other sub-format becomes a tag that the next test refuses.
        tag = tail == pcmGuidTail ? le(body + 24, 2) : 0xFFFF;
    }
    if (tag != 1) {
        return "a format that is not integer PCM";
    }
    wav.channels = static_cast<std::uint16_t>(le(body + 2, 2));
    wav.rate = le(body + 4, 4);
    wav.bits = static_cast<std::uint16_t>(le(body + 14, 2));
    if (wav.channels == 0) {
        return "no channels";
    }
    if (wav.rate == 0) {
        return "a rate of 0 Hz";
    }
    if (wav.bits != 8 && wav.bits != 16 && wav.bits != 24 && wav.bits != 32) {
        return std::to_string(wav.bits) + "-bit PCM, which is read as 8, 16, 24 or 32 bits only";
    }
    // With at least one channel and 8 bits this is never 0, so the frame count can be divided by
    // it. The file's own frame size is only compared: 2 channels of 16 bits make 4, whatever it
    // states.
    wav.frameBytes = std::uint32_t{wav.channels} * (wav.bits / 8U);
    wav.frameSize = le(body + 12, 2) != wav.frameBytes;
    return {};
}

}  // namespace

// Walks the chunks from byte 12 until a format and a data chunk after it are found, then works out
// the frames from the bytes really there. Returns "" on success, else the reason; `wav` may then
// be partly filled.
std::string readPlainWav(SoundBytes& bytes, PlainWav& wav)
{
    wav = PlainWav{};
    const std::uint64_t size = bytes.size();
    std::array<unsigned char, 40> chunk{};
    if (size < 12 || !readExactly(bytes, 0, chunk.data(), 12) ||
        std::string_view{reinterpret_cast<const char*>(chunk.data()), 4} != "RIFF" ||
        std::string_view{reinterpret_cast<const char*>(chunk.data()) + 8, 4} != "WAVE") {
        return "not a RIFF WAVE file";
    }
    bool format = false;
    std::string formatWhy;
    std::optional<std::uint64_t> dataAt;  // the data chunk's body: the first after the format, else the first
    std::uint64_t dataSize = 0;
    bool dataAfterFormat = false;
    std::uint64_t at = 12;
    // `at` can land past the end after a large stated size, so it is compared before the unsigned
    // subtraction, which would wrap.
    for (std::uint32_t walked = 0; walked < mostPlainWavChunks && at <= size && size - at >= 8; ++walked) {
        if (!readExactly(bytes, at, chunk.data(), 8)) {
            return "a read of its chunks failed";
        }
        // A view into `chunk`, which the format's body overwrites below: `id` means nothing after
        // that read.
        const std::string_view id{reinterpret_cast<const char*>(chunk.data()), 4};
        const std::uint32_t stated = le(chunk.data() + 4, 4);
        if (id == "fmt ") {
            if (format) {
                wav.formatChunks = true;
            } else {
                format = true;
                const auto wanted = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>({stated, chunk.size(), size - at - 8}));
                if (!readExactly(bytes, at + 8, chunk.data(), wanted)) {
                    return "a read of its format chunk failed";
                }
                formatWhy = readFormat(chunk.data(), wanted, wav);
                if (!formatWhy.empty()) {
                    return formatWhy;
                }
            }
        } else if (id == "data" && (!dataAt || (format && !dataAfterFormat))) {
            // With data, format, data in the file, the second data chunk replaces the first; with
            // data, format alone, the first stays.
            dataAt = at + 8;
            dataSize = stated;
            dataAfterFormat = format;
        }
        if (format && dataAfterFormat) {
            break;
        }
        wav.oddChunk = wav.oddChunk || stated % 2 != 0;
        // Steps over the stated size alone, with no pad byte added. The sum is 64-bit, so a size
        // near 4 GiB cannot wrap back.
        at += 8 + std::uint64_t{stated};
    }
    if (!format) {
        return "no format chunk";
    }
    if (!dataAt) {
        return "no data chunk";
    }
    wav.dataBeforeFormat = !dataAfterFormat;
    wav.dataOffset = *dataAt;
    const std::uint64_t held = wav.dataOffset <= size ? size - wav.dataOffset : 0;
    // 0xFFFFFFFF says "up to the end of the file", which is no cut.
    wav.cut = dataSize != 0xFFFFFFFFU && dataSize > held;
    // Whole frames only: 1003 bytes held at 4 a frame give 250, the last 3 bytes left out.
    wav.frames = std::min(dataSize == 0xFFFFFFFFU ? held : dataSize, held) / wav.frameBytes;
    if (wav.frames == 0) {
        return "no whole frame of sound in its data";
    }
    return {};
}

namespace {

// A sample as a signed number of `bits` (8-bit samples are unsigned).
std::int32_t sampleAt(const unsigned char* raw, std::uint16_t bits)
{
    switch (bits) {
    case 8: return std::int32_t{raw[0]} - 128;
    case 16: return static_cast<std::int16_t>(le(raw, 2));
    // Shifting to the top puts the sample's sign in bit 31, and dividing brings it back: FF FF FF
    // becomes -256, then -1.
    case 24: return static_cast<std::int32_t>(le(raw, 3) << 8U) / 256;
    default: return static_cast<std::int32_t>(le(raw, 4));
    }
}

}  // namespace

void plainSamples(const unsigned char* raw, std::size_t samples, std::uint16_t bits, float* out)
{
    // Checked first because `sampleAt` takes any other width as 32 bits; such samples come out as
    // silence.
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        std::fill_n(out, samples, 0.0F);
        return;
    }
    const std::size_t step = bits / 8U;
    // For 16 bits this is 1/32768, so -32768 gives exactly -1 and 32767 just under 1. Working in
    // double leaves the rounding to the last cast.
    const double scale = 1.0 / static_cast<double>(std::uint64_t{1} << (bits - 1U));
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<float>(sampleAt(raw + i * step, bits) * scale);
    }
}

void plainSamples(const unsigned char* raw, std::size_t samples, std::uint16_t bits, std::int16_t* out)
{
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        std::fill_n(out, samples, std::int16_t{0});
        return;
    }
    const std::size_t step = bits / 8U;
    for (std::size_t i = 0; i < samples; ++i) {
        // 8-bit samples are centred and widened: 255 gives 127 * 256 = 32512, and 0 gives -32768.
        // Wider ones are truncated, not rounded: 0x123456 gives 0x1234.
        const unsigned char* sample = raw + i * step;
        // Wider samples keep their top 16 bits, their last two bytes.
        out[i] = bits == 8 ? static_cast<std::int16_t>(sampleAt(sample, bits) * 256)
                           : static_cast<std::int16_t>(le(sample + step - 2, 2));
    }
}

}  // namespace sound
