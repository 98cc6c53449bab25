#pragma once
// Sound files for the tests: WAV headers made by hand, byte for byte, for
// the header rules; real sounds made by sox for the decoder; and the
// platform's files to hand them to the modules.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

/// Little-endian bytes of `value`.
std::string little(std::uint64_t value, int size);
/// Big-endian bytes of `value`.
std::string big(std::uint64_t value, int size);

/// A RIFF WAVE file made by hand: its format chunk, the chunks before the
/// data, the data chunk (its size as given, or that of its bytes).
struct HandWav {
    std::uint16_t tag = 1;
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    bool extensible = false;
    std::uint16_t validBits = 0;      // extensible: 0 means all of `bits`
    std::uint32_t channelMask = 0;    // extensible: the speakers named
    std::string before;               // chunks between the format and the data
    bool dataChunk = true;
    std::uint64_t dataBytes = 1000;   // samples present in the file
    std::int64_t dataSize = -1;       // the size the data chunk claims; -1: dataBytes
    std::string container = "RIFF";

    [[nodiscard]] std::string bytes() const;
};

/// An Ogg page holding one packet, its CRC right unless `badCrc`.
std::string oggPage(std::string_view packet, std::uint32_t sequence = 0, bool badCrc = false,
                    std::uint64_t granule = 0);

/// True when sox is there to make sounds.
bool haveSox();

/// Why sounds cannot be decoded here, or "" when they can: a build without
/// libsndfile decodes none, and without sox there are none to decode.
std::string whyNoDecodedSounds();

/// Runs sox; false when it fails.
bool sox(const std::string& arguments);

/// Opens `name` for reading, or fails the test.
platform::File openToRead(const std::string& name);

/// Makes `name` new and empty and opens it for writing, or fails the test.
platform::File openToWrite(const std::string& name);

/// Sets an environment variable of this process, or removes it (nullptr).
void setEnvironment(const char* name, const char* value);

/// The 16-bit samples of a 16-bit PCM WAV's data chunk.
std::vector<std::int16_t> samplesOf(std::string_view wav);
