#include "sound_format.h"
#include "whole_sound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace std::string_literals;

std::string little(std::uint32_t value, int size)
{
    std::string bytes;
    for (int i = 0; i < size; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xFFU);
    }
    return bytes;
}

// A WAV head: RIFF, WAVE, optional chunks before "fmt ", then the format.
std::string wave(std::uint16_t tag, std::uint16_t bits, std::string before = {},
                 std::uint16_t channels = 2, std::uint32_t rate = 44100)
{
    std::string fmt = little(tag, 2) + little(channels, 2) + little(rate, 4) +
                      little(rate * channels * bits / 8, 4) + little(channels * bits / 8, 2) +
                      little(bits, 2);
    return "RIFF" + little(1000, 4) + "WAVE" + before + "fmt " + little(16, 4) + fmt + "data" +
           little(0, 4);
}

std::string oggPage(std::string_view packet)
{
    // Capture pattern, version, type, granule (8), serial, sequence, CRC,
    // one segment of the packet's length.
    return std::string("OggS\0\2", 6) + std::string(8, '\0') + std::string(12, '\0') + "\x01" +
           static_cast<char>(packet.size()) + std::string{packet};
}

TEST(SoundFormat, IsReadFromTheContent)
{
    const std::string extensible = [] {
        std::string head = wave(0xFFFE, 16);
        // Widen "fmt " to 40 bytes and give the sub-format's tag: float.
        head = "RIFF" + little(1000, 4) + "WAVEfmt " + little(40, 4) + head.substr(20, 16) +
               little(22, 2) + little(16, 2) + little(3, 4) + little(3, 2) + std::string(14, 'x');
        return head;
    }();
    const struct {
        const char* what;
        std::string head;
        SoundKind kind;
        bool everywhere;
        bool linux;  // the desktop's event sounds
        const char* text;
    } rows[] = {
        {"16-bit PCM", wave(1, 16), SoundKind::wav, true, true, "16-bit PCM WAV, 2 channels, 44100 Hz"},
        {"8-bit PCM", wave(1, 8, {}, 1, 8000), SoundKind::wav, true, true, "8-bit PCM WAV, 1 channel, 8000 Hz"},
        {"24-bit PCM", wave(1, 24), SoundKind::wav, false, false, "24-bit PCM WAV, 2 channels, 44100 Hz"},
        {"32-bit float", wave(3, 32), SoundKind::wav, false, false, "32-bit float WAV, 2 channels, 44100 Hz"},
        {"extensible float", extensible, SoundKind::wav, false, false, "16-bit float WAV, 2 channels, 44100 Hz"},
        {"a LIST chunk first", wave(1, 16, "LIST" + little(5, 4) + "abcde" + std::string(1, '\0')),
         SoundKind::wav, true, true, "16-bit PCM WAV, 2 channels, 44100 Hz"},
        {"Ogg Vorbis", oggPage("\x01vorbis\0\0\0\0"s), SoundKind::oggVorbis, false, true, "Ogg Vorbis data"},
        {"Opus", oggPage("OpusHead\1\2"s), SoundKind::oggOpus, false, false, "Opus data"},
        {"FLAC in Ogg", oggPage("\x7f" "FLAC\1\0\0\1"s), SoundKind::oggFlac, false, false, "FLAC data in Ogg"},
        {"Ogg of another codec", oggPage("\x80theora\0\0"s), SoundKind::oggOther, false, false, "Ogg data of another codec"},
        {"FLAC", std::string("fLaC\0\0\0\x22", 8) + std::string(34, '\0'), SoundKind::flac, false, false, "FLAC data"},
        {"MP3", std::string("\xff\xfb\x90\x64", 4) + std::string(100, '\0'), SoundKind::mp3, false, false, "MP3 data"},
        {"MP3 behind ID3", std::string("ID3\4\0\0\0\0\0\x0a", 10) + std::string(10, 'T') +
                               std::string("\xff\xfb\x90\x64", 4),
         SoundKind::mp3, false, false, "MP3 data"},
        {"text named .wav", "hello, this is not a sound\n", SoundKind::notSound, false, false, "not sound data"},
        {"RIFF of another form", "RIFF" + little(4, 4) + "AVI LIST", SoundKind::notSound, false, false, "not sound data"},
        {"a WAV cut in its format", wave(1, 16).substr(0, 30), SoundKind::truncated, false, false,
         "a sound file cut short before its format"},
        {"a WAV that is only its RIFF", "RIFF", SoundKind::truncated, false, false,
         "a sound file cut short before its format"},
        {"a WAV that lies: no channels", wave(1, 16, {}, 0), SoundKind::notSound, false, false, "not sound data"},
        {"a chunk size past the end", "RIFF" + little(1000, 4) + "WAVE" + "JUNK" + little(0xFFFFFFF0U, 4),
         SoundKind::truncated, false, false, "a sound file cut short before its format"},
        {"empty", "", SoundKind::notSound, false, false, "not sound data"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const SoundFormat format = readSoundFormat(row.head);
        EXPECT_EQ(format.kind, row.kind);
        EXPECT_EQ(playsEverywhere(format), row.everywhere);
        EXPECT_EQ(loginPlayerPlays(format, false), row.linux);
        EXPECT_EQ(loginPlayerPlays(format, true), row.everywhere);
        EXPECT_EQ(soundFormatText(format), row.text);
    }
}

// What a conversion writes is read back as what plays everywhere, with the
// rate, the channels and every sample as they were.
TEST(SoundFormat, AConvertedWavPlaysEverywhere)
{
    sound::Samples samples;
    samples.channels = 2;
    samples.rate = 22050;
    samples.data = {0, 1, -1, 32767, -32768, 1234};
    const std::string bytes = pcm16Wav(samples);
    const SoundFormat format = readSoundFormat(bytes);
    EXPECT_TRUE(playsEverywhere(format));
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.rate, 22050U);
    ASSERT_EQ(bytes.size(), 44U + 12U);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(bytes.substr(44), std::string("\0\0\1\0\xff\xff\xff\x7f\0\x80\xd2\x04", 12));
}

}  // namespace
