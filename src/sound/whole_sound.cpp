/*
 * Gathers a sound file's samples in memory and lays such samples out as a WAV in one string.
 * decode() opens the file, hands it to a Decoder and collects its float blocks until a read yields
 * nothing; each failure returns false with the reason in why. Its samples are for use only after
 * it returned true, since a read that fails midway leaves those already gathered. pcm16Wav() then
 * needs nothing but those samples.
 */
#include "whole_sound.h"

#include <new>

#include "conversion.h"
#include "platform/platform.h"
#include "sound_file.h"

namespace sound {

bool canDecode()
{
    return canConvert();
}

bool decode(std::string_view name, Samples& samples, std::string& why)
{
    if (!canConvert()) {
        why = "this build of tonlist converts nothing (it is built without libsndfile)";
        return false;
    }
    platform::File file;
    if (const Status status = platform::openForReading(name, file); status.failed()) {
        why = platform::systemErrorText(status.systemCode);
        return false;
    }
    Decoder decoder;
    if (const Problem problem = Decoder::open(file, decoder); problem.failed()) {
        why = problem.system.failed() ? platform::systemErrorText(problem.system.systemCode) : problem.why;
        return false;
    }
    const StreamInfo& info = decoder.info();
    // Must come before the cast to 16 bits below, which would turn 65537 channels into 1.
    if (info.channels > 0xFFFF) {
        why = "it has more channels than a WAV can hold";
        return false;
    }
    // Earlier failures leave the caller's samples untouched; from here on the old ones are gone.
    samples = Samples{};
    samples.channels = static_cast<std::uint16_t>(info.channels);
    samples.rate = info.rate;
    try {
        constexpr std::size_t block = 4096;
        std::vector<float> buffer(block * info.channels);
        for (;;) {
            std::size_t got = 0;
            if (const Problem problem = decoder.read(buffer.data(), block, got); problem.failed()) {
                why = problem.system.failed() ? platform::systemErrorText(problem.system.systemCode)
                                              : problem.why;
                return false;
            }
            if (got == 0) {
                break;
            }
            // Made 16-bit here: the level stays as it was, and what lies
            // beyond full scale is clipped, not wrapped round.
            for (std::size_t i = 0; i < got * info.channels; ++i) {
                samples.data.push_back(toSample(buffer[i]));
            }
        }
    } catch (const std::bad_alloc&) {
        why = "not enough memory";
        return false;
    }
    if (samples.data.empty()) {
        why = "it holds no sound";
        return false;
    }
    return true;
}

}  // namespace sound

namespace {

void putLittle(std::string& bytes, std::uint32_t value, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        // Lowest byte first: 44100 (0xAC44) in 4 bytes is 44 AC 00 00.
        bytes += static_cast<char>((value >> (8 * i)) & 0xFFU);
    }
}

}  // namespace

std::string pcm16Wav(const sound::Samples& samples)
{
    const auto dataSize = static_cast<std::uint32_t>(samples.data.size() * 2);
    const std::uint32_t blockAlign = samples.channels * 2U;
    std::string bytes;
    bytes.reserve(44 + dataSize);
    bytes += "RIFF";
    // The RIFF size leaves out its own 8 bytes of tag and size: 44 - 8 = 36.
    putLittle(bytes, 36 + dataSize, 4);
    bytes += "WAVEfmt ";
    putLittle(bytes, 16, 4);
    putLittle(bytes, 1, 2);  // PCM
    putLittle(bytes, samples.channels, 2);
    putLittle(bytes, samples.rate, 4);
    // Bytes per second: 44100 Hz stereo gives 44100 * 4 = 176400.
    putLittle(bytes, samples.rate * blockAlign, 4);
    putLittle(bytes, blockAlign, 2);
    putLittle(bytes, 16, 2);
    bytes += "data";
    putLittle(bytes, dataSize, 4);
    for (const std::int16_t sample : samples.data) {
        // Keeps the two's complement bits: -2 becomes 0xFFFE, written FE FF.
        putLittle(bytes, static_cast<std::uint16_t>(sample), 2);
    }
    return bytes;
}
