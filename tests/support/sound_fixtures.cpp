/*
 * Builds small WAV and Ogg inputs byte by byte for tests, and wraps the shell, environment and
 * file calls they need. HandWav::bytes and oggPage lay out their headers with little, so a test
 * can also ask for sizes or checksums that don't match the content. samplesOf goes the other way,
 * locating the data through readSoundFormat and turning it back into numbers.
 */
#include "sound_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sound/sound_file.h"
#include "sound/sound_format.h"

// Least significant byte first: little(0x1234, 2) gives 34 12. Higher bytes that don't fit are
// dropped, and size must not exceed 8, the width of the value.
std::string little(std::uint64_t value, int size)
{
    std::string bytes;
    for (int i = 0; i < size; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xFFU);
    }
    return bytes;
}

std::string big(std::uint64_t value, int size)
{
    std::string bytes;
    for (int i = size - 1; i >= 0; --i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xFFU);
    }
    return bytes;
}

std::string HandWav::bytes() const
{
    // Bits round up to whole bytes, so two channels of 12 bits take 2 * 2 = 4 bytes a frame.
    const std::uint32_t align = channels * ((bits + 7U) / 8U);
    std::string format = little(extensible ? 0xFFFE : tag, 2) + little(channels, 2) + little(rate, 4) +
                         little(static_cast<std::uint64_t>(rate) * align, 4) + little(align, 2) +
                         little(bits, 2);
    if (extensible) {
        // The size of the extension, the valid bits, the channel mask and
        // the sub-format GUID, whose first two bytes are the tag.
        format += little(22, 2) + little(validBits != 0 ? validBits : bits, 2) + little(channelMask, 4) +
                  little(tag, 2) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
    }
    std::string body = "WAVEfmt " + little(format.size(), 4) + format + before;
    if (dataChunk) {
        // A negative dataSize states the true length; another value is written as given, while
        // dataBytes bytes still follow.
        const std::uint64_t claimed = dataSize < 0 ? dataBytes : static_cast<std::uint64_t>(dataSize);
        std::string data(dataBytes, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 37U);
        }
        body += "data" + little(claimed, 4) + data;
    }
    return container + little(container == "RF64" ? 0xFFFFFFFFU : body.size(), 4) + body;
}

namespace {

// Works from the top bit down, starting at zero with no final inversion, as Ogg requires.
std::uint32_t oggCrc(std::string_view page)
{
    std::uint32_t crc = 0;
    for (const char byte : page) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(byte)) << 24U;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000U) != 0 ? (crc << 1U) ^ 0x04C11DB7U : crc << 1U;
        }
    }
    return crc;
}

}  // namespace

std::string oggPage(std::string_view packet, std::uint32_t sequence, bool badCrc, std::uint64_t granule)
{
    // The packet must stay under 255 bytes: its length is one segment entry, and 255 there means
    // the packet continues.
    std::string page = std::string("OggS\0", 5) + (sequence == 0 ? '\2' : '\0') + little(granule, 8) +
                       little(1, 4) + little(sequence, 4) + little(0, 4) + "\x01" +
                       static_cast<char>(packet.size()) + std::string{packet};
    // The sum is taken while its own field, at 5 + 1 + 8 + 4 + 4 = 22, is still zero, and only
    // then patched in.
    const std::string crc = little(oggCrc(page) ^ (badCrc ? 1U : 0U), 4);
    page.replace(22, 4, crc);
    return page;
}

void setEnvironment(const char* name, const char* value)
{
#if defined(_WIN32)
    // An empty value removes it.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

bool haveSox()
{
    return std::system("command -v sox >/dev/null 2>&1") == 0;
}

std::string whyNoDecodedSounds()
{
    if (!sound::canConvert()) {
        return "built without libsndfile";
    }
    if (!haveSox()) {
        return "sox makes the sounds";
    }
    return {};
}

// The arguments reach the shell as they are, so names with blanks need quoting by the caller.
bool sox(const std::string& arguments)
{
    return std::system(("sox " + arguments + " 2>/dev/null").c_str()) == 0;
}

platform::File openToRead(const std::string& name)
{
    platform::File file;
    EXPECT_FALSE(platform::openForReading(name, file).failed()) << name;
    return file;
}

platform::File openToWrite(const std::string& name)
{
    std::filesystem::remove(name);
    platform::File file;
    EXPECT_FALSE(platform::createExclusively(platform::systemName(name), 0644, file).failed()) << name;
    return file;
}

std::vector<std::int16_t> samplesOf(std::string_view wav)
{
    const SoundFormat format = readSoundFormat(wav.substr(0, soundHeadSize), wav.size());
    std::vector<std::int16_t> samples;
    if (!format.dataChunk) {
        return samples;
    }
    // Stops at whichever ends first, the declared data or the bytes present, so a truncated file
    // yields the samples it has.
    for (std::uint64_t at = format.dataOffset; at + 1 < wav.size() && at < format.dataOffset + format.dataSize;
         at += 2) {
        samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) |
                                                    (static_cast<unsigned char>(wav[at + 1]) << 8U)));
    }
    return samples;
}
