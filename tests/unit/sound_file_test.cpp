#include "sound/sound_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform_test_hooks.h"
#include "sound/sndfile_decoders.h"
#include "sound_fixtures.h"
#include "sound/sound_format.h"
#include "temp_folder.h"

namespace {

using namespace std::string_literals;

// Every frame, read in blocks; the problem of the first failing read.
sound::Problem readAll(sound::Decoder& decoder, std::vector<float>& samples)
{
    std::vector<float> block(1000 * decoder.info().channels);
    for (;;) {
        std::size_t got = 0;
        if (sound::Problem problem = decoder.read(block.data(), 1000, got); problem.failed()) {
            return problem;
        }
        if (got == 0) {
            return {};
        }
        samples.insert(samples.end(), block.begin(),
                       block.begin() + static_cast<std::ptrdiff_t>(got * decoder.info().channels));
    }
}

class SoundFile : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = whyNoDecodedSounds(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    TempFolder folder;
};

// What the linked libsndfile says it was built with is what it decodes:
// a kind it says it has opens, one it says it lacks is refused in words
// that say what to do.
TEST_F(SoundFile, TheDecodersTheLinkedLibsndfileHasAreAskedOfIt)
{
    const LibsndfileDecoders& has = linkedLibsndfileDecoders();
    EXPECT_EQ(has.version.rfind("libsndfile-", 0), 0U) << has.version;
    EXPECT_EQ(&has, &linkedLibsndfileDecoders()) << "asked once and kept";
    const struct {
        const char* name;
        SoundKind kind;
        bool decodes;
    } rows[] = {
        {"sound.mp3", SoundKind::mp3, has.mpeg},
        {"sound.flac", SoundKind::flac, has.flac},
        {"sound.ogg", SoundKind::oggVorbis, has.vorbis},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::cout << row.name << ": the linked " << has.version << (row.decodes ? " reads it\n" : " lacks it\n");
        ASSERT_TRUE(sox("-n -r 44100 -c 2 "s + row.name + " synth 0.5 sine 440 gain -3"));
        const std::string bytes = folder.read(row.name);
        const SoundFormat format = readSoundFormat(bytes.substr(0, soundHeadSize), bytes.size());
        ASSERT_EQ(format.kind, row.kind);
        EXPECT_EQ(libsndfileReads(format), row.decodes);
        const platform::File file = openToRead(row.name);
        sound::Decoder decoder;
        const sound::Problem opened = sound::Decoder::open(file, decoder);
        EXPECT_EQ(!opened.failed(), row.decodes) << opened.why;
        if (!row.decodes) {
            EXPECT_NE(opened.why.find("was built without"), std::string::npos) << opened.why;
        }
    }
}

// What libsndfile reads is read whole, in blocks, as the reader names it:
// every frame the file declares, at its own channels and rate.
TEST_F(SoundFile, EveryFormatLibsndfileReadsIsDecodedWhole)
{
    const struct {
        const char* name;
        const char* options;
        SoundKind kind;
        std::uint32_t channels;
        std::uint32_t rate;
    } rows[] = {
        {"pcm16.wav", "-b 16", SoundKind::wav, 2, 44100},
        {"pcm24.wav", "-b 24", SoundKind::wav, 2, 44100},
        {"float.wav", "-e floating-point -b 32", SoundKind::wav, 2, 44100},
        {"gsm.wav", "-e gsm-full-rate -r 8000 -c 1", SoundKind::wav, 1, 8000},
        {"ima.wav", "-e ima-adpcm -c 1 -r 22050", SoundKind::wav, 1, 22050},
        {"msadpcm.wav", "-e ms-adpcm -c 1 -r 22050", SoundKind::wav, 1, 22050},
        {"alaw.wav", "-e a-law -c 1 -r 8000", SoundKind::wav, 1, 8000},
        {"six.wav", "-b 16 -c 6 -r 48000", SoundKind::wav, 6, 48000},
        {"sound.aiff", "-b 16", SoundKind::aiff, 2, 44100},
        {"sound.aifc", "-b 16", SoundKind::aifc, 2, 44100},
        {"sound.au", "-b 16", SoundKind::au, 2, 44100},
        {"sound.w64", "-b 16", SoundKind::w64, 2, 44100},
        {"sound.caf", "-b 16", SoundKind::caf, 2, 44100},
        {"sound.ircam", "-b 16", SoundKind::ircam, 2, 44100},
        {"sound.voc", "-b 16 -c 1", SoundKind::voc, 1, 44100},
        {"sound.8svx", "-b 8 -c 1", SoundKind::iff8svx, 1, 44100},
        {"sound.paf", "-b 16", SoundKind::paf, 2, 44100},
        {"sound.flac", "", SoundKind::flac, 2, 44100},
        {"sound.ogg", "", SoundKind::oggVorbis, 2, 44100},
        {"sound.mp3", "", SoundKind::mp3, 2, 44100},
        {"mono.mp3", "-c 1 -r 22050", SoundKind::mp3, 1, 22050},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sox("-n -r 44100 -c 2 "s + row.options + " " + row.name + " synth 1.5 sine 440 gain -3"));
        const std::string bytes = folder.read(row.name);
        const SoundFormat format = readSoundFormat(bytes.substr(0, soundHeadSize), bytes.size());
        EXPECT_EQ(format.kind, row.kind);
        EXPECT_TRUE(libsndfileReads(format)) << soundFormatText(format);
        const platform::File file = openToRead(row.name);
        sound::Decoder decoder;
        const sound::Problem opened = sound::Decoder::open(file, decoder);
        ASSERT_FALSE(opened.failed()) << opened.why;
        EXPECT_EQ(decoder.info().channels, row.channels);
        EXPECT_EQ(decoder.info().rate, row.rate);
        EXPECT_FALSE(decoder.info().format.empty());
        std::vector<float> samples;
        const sound::Problem read = readAll(decoder, samples);
        ASSERT_FALSE(read.failed()) << read.why;
        const double seconds = static_cast<double>(samples.size()) / row.channels / row.rate;
        // An MP3's frames hold a decoder's delay and the encoder's padding;
        // compressed WAV encodings fill their last block.
        EXPECT_NEAR(seconds, 1.5, row.kind == SoundKind::mp3 ? 0.1 : 0.03);
        // A second pass reads the same frames.
        ASSERT_FALSE(decoder.rewind().failed());
        std::vector<float> again;
        ASSERT_FALSE(readAll(decoder, again).failed());
        EXPECT_EQ(again, samples);
    }
}

// The WAVs libsndfile refuses or cuts short although the players play
// them are read as the players read them: by the first format chunk, the
// data wherever it stands, up to the end of the file in whole frames, each
// sample exactly what the file holds. What they refuse stays refused.
TEST_F(SoundFile, AWavLibsndfileRefusesIsReadAsThePlayersReadIt)
{
    // A format chunk's body of `channels` of `bits` at 8000 Hz.
    const auto fmt = [](std::uint16_t channels, std::uint16_t bits) {
        const std::uint32_t align = channels * bits / 8U;
        return "fmt " + little(16, 4) + little(1, 2) + little(channels, 2) + little(8000, 4) +
               little(8000 * align, 4) + little(align, 2) + little(bits, 2);
    };
    const auto extensible = [](std::uint16_t channels, std::uint16_t bits) {
        const std::uint32_t align = channels * bits / 8U;
        return "fmt " + little(40, 4) + little(0xFFFE, 2) + little(channels, 2) + little(8000, 4) +
               little(8000 * align, 4) + little(align, 2) + little(bits, 2) + little(22, 2) + little(bits, 2) +
               little(0, 4) + little(1, 2) + "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"s;
    };
    std::string samples(2400 * 4, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<char>((i * 37U) ^ (i >> 3U));
    }
    const auto riff = [](const std::string& body) { return "RIFF" + little(body.size() + 4, 4) + "WAVE" + body; };
    const auto data = [&samples](std::size_t bytes, std::uint32_t claimed) {
        return "data" + little(claimed, 4) + samples.substr(0, bytes);
    };
    const struct {
        const char* what;
        std::string bytes;
        std::uint32_t channels;
        std::uint16_t bits;  // of the samples, 0: refused
        std::size_t dataBytes;
    } rows[] = {
        {"two format chunks, the first 8-bit mono", riff(fmt(1, 8) + fmt(2, 16) + data(4000, 4000)), 1, 8, 4000},
        {"two format chunks, the first 16-bit stereo", riff(fmt(2, 16) + fmt(1, 8) + data(4000, 4000)), 2, 16, 4000},
        {"the data chunk before the format chunk", riff(data(4000, 4000) + fmt(1, 16)), 1, 16, 4000},
        {"a data chunk past the end", riff(fmt(2, 16) + data(4000, 100000)), 2, 16, 4000},
        {"a file cut inside a frame of its data", riff(fmt(2, 16) + data(4002, 8000)), 2, 16, 4000},
        {"24-bit, cut", riff(fmt(1, 24) + data(6000, 9000)), 1, 24, 6000},
        {"32-bit, cut", riff(fmt(2, 32) + data(8000, 9000)), 2, 32, 8000},
        {"extensible 24-bit, cut", riff(extensible(2, 24) + data(6000, 9000)), 2, 24, 6000},
        {"cut, a data chunk of 0xFFFFFFFF bytes behind two formats", riff(fmt(1, 16) + fmt(1, 8) + data(4000, 0xFFFFFFFFU)),
         1, 16, 4000},
        {"an odd chunk without its pad byte", riff(fmt(1, 16) + "JUNK" + little(3, 4) + "abc" + data(4000, 4000)), 1, 16,
         4000},
        {"a block alignment that is not the frame's", riff(fmt(2, 16).replace(20, 2, little(2, 2)) + data(4000, 4000)), 2,
         16, 4000},
        {"no data chunk", riff(fmt(1, 16) + fmt(1, 16)), 0, 0, 0},
        {"a chunk past the end before the data", riff(fmt(1, 16) + "JUNK" + little(0xFFFFFFF0U, 4) + data(4000, 4000)),
         0, 0, 0},
        {"float of two format chunks", riff(fmt(1, 16).replace(8, 2, little(3, 2)) + fmt(1, 16) + data(4000, 4000)), 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        folder.write("sound.wav", row.bytes);
        const platform::File file = openToRead("sound.wav");
        sound::Decoder decoder;
        const sound::Problem opened = sound::Decoder::open(file, decoder);
        if (row.bits == 0) {
            EXPECT_TRUE(opened.failed());
            continue;
        }
        ASSERT_FALSE(opened.failed()) << opened.why;
        EXPECT_EQ(decoder.info().channels, row.channels);
        EXPECT_EQ(decoder.info().rate, 8000U);
        const std::size_t width = row.bits / 8U;
        const std::size_t count = row.dataBytes / width;
        EXPECT_EQ(decoder.info().frames, count / row.channels);
        std::vector<float> got;
        const sound::Problem read = readAll(decoder, got);
        ASSERT_FALSE(read.failed()) << read.why;
        ASSERT_EQ(got.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            std::int64_t value = 0;
            for (std::size_t b = width; b-- > 0;) {
                value = value * 256 + static_cast<unsigned char>(samples[i * width + b]);
            }
            const std::int64_t full = std::int64_t{1} << (8U * width);
            const std::int64_t half = full / 2;
            value = width == 1 ? value - 128 : (value >= half ? value - full : value);
            ASSERT_EQ(got[i], static_cast<float>(static_cast<double>(value) / static_cast<double>(half)))
                << "sample " << i;
        }
        // The same as 16-bit samples, for a second pass.
        ASSERT_FALSE(decoder.rewind().failed());
        std::vector<std::int16_t> shorts(count);
        std::size_t frames = 0;
        ASSERT_FALSE(decoder.read(shorts.data(), count / row.channels, frames).failed());
        EXPECT_EQ(frames, count / row.channels);
        for (std::size_t i = 0; i < count; ++i) {
            // The top 16 bits: the last two bytes of a wider sample.
            const auto at = [&](std::size_t b) { return static_cast<unsigned char>(samples[i * width + b]); };
            const int expected = width == 1 ? (at(0) - 128) * 256
                                            : static_cast<std::int16_t>(at(width - 2) | (at(width - 1) << 8U));
            ASSERT_EQ(shorts[i], expected) << "sample " << i;
        }
    }
}

// A read that ends before the frames the file declares, or that fails, is
// a failure with its reason: nothing is taken for the whole sound.
TEST_F(SoundFile, ADecodeThatEndsShortIsAFailureWithItsReason)
{
    ASSERT_TRUE(sox("-n -r 44100 -c 2 long.flac synth 20 sine 440 gain -3"));
    // Of a variable rate, so that a Xing frame counts its frames.
    ASSERT_TRUE(sox("-n -r 44100 -c 1 -C -4.2 long.mp3 synth 20 sine 440 gain -3"));
    const std::string flac = folder.read("long.flac");
    const std::string mp3 = folder.read("long.mp3");
    folder.write("cut.flac", flac.substr(0, flac.size() / 2));
    folder.write("cut.mp3", mp3.substr(0, mp3.size() / 2));
    // The Xing frame taken away: the frames of a variable rate are left,
    // which libsndfile measures by the first one's.
    const SoundFormat mp3Format = readSoundFormat(mp3.substr(0, soundHeadSize), mp3.size());
    const std::size_t xingFrame = 417;  // 128 kbit/s at 44100 Hz, as lame writes its Xing frame
    ASSERT_EQ(mp3.substr(mp3Format.dataOffset, 3), "\xff\xfb\x90"s);
    ASSERT_EQ(mp3.substr(mp3Format.dataOffset + xingFrame, 2), "\xff\xfb"s);
    folder.write("unmarked.mp3", mp3.substr(mp3Format.dataOffset + xingFrame));
    folder.write("liar.flac", "fLaC\0\0\0\x22"s + std::string(34, '\x11') + std::string(3000, '\x5a'));
    const struct {
        const char* what;
        const char* name;
        const char* fault;  // for the platform layer of the test build
        const char* why;    // what the reason holds; "" for the system's failure
        int code;
    } rows[] = {
        {"a FLAC cut in half", "cut.flac", "", "breaks off after", 0},
        {"an MP3 cut in half, its Xing frame counting all", "cut.mp3", "", "breaks off after", 0},
        {"a variable-rate MP3 whose header tells no length", "unmarked.mp3", "", "its frames hold", 0},
        {"a FLAC header over noise", "liar.flac", "", "libsndfile", 0},
        {"an I/O failure at the fifth read", "long.flac", "read:5:5", "", EIO},
        {"an I/O failure at the fortieth read", "long.flac", "read:40:5", "", EIO},
        {"an I/O failure while the MP3's frames are counted", "long.mp3", "read:3:5", "", EIO},
        {"a seek that fails", "long.flac", "seek:2:5", "", EIO},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const platform::File file = openToRead(row.name);
        setEnvironment("ROTATION_TEST_FAULT", row.fault);
        testhooks::resetTestHooks();
        sound::Decoder decoder;
        sound::Problem problem = sound::Decoder::open(file, decoder);
        std::vector<float> samples;
        if (!problem.failed()) {
            problem = readAll(decoder, samples);
        }
        setEnvironment("ROTATION_TEST_FAULT", nullptr);
        ASSERT_TRUE(problem.failed());
        EXPECT_EQ(problem.system.systemCode, row.code);
        EXPECT_FALSE(problem.writing);
        EXPECT_NE(problem.why.find(row.why), std::string::npos) << problem.why;
    }
}

// A failed read anywhere, the header's included (where libsndfile goes on
// and finds no frames in a data chunk whose size it could not read), is
// the failure itself, whatever frames were found: never a sound that is
// silent, short or empty. Each read of each file fails in turn.
TEST_F(SoundFile, EveryFailedReadIsTheFailureWhateverTheFramesFound)
{
    ASSERT_TRUE(sox("-n -r 44100 -c 2 -b 16 plain.wav synth 0.3 sine 440 gain -20"));
    ASSERT_TRUE(sox("-n -r 44100 -c 2 -b 24 deep.wav synth 0.3 sine 440 gain -20"));
    ASSERT_TRUE(sox("-n -r 44100 -c 1 short.flac synth 0.3 sine 440 gain -20"));
    ASSERT_TRUE(sox("-n -r 44100 -c 1 short.mp3 synth 0.3 sine 440 gain -20"));
    for (const char* name : {"plain.wav", "deep.wav", "short.flac", "short.mp3"}) {
        std::vector<float> whole;
        std::optional<std::uint64_t> declared;
        {
            const platform::File file = openToRead(name);
            sound::Decoder decoder;
            ASSERT_FALSE(sound::Decoder::open(file, decoder).failed()) << name;
            declared = decoder.info().frames;
            ASSERT_FALSE(readAll(decoder, whole).failed()) << name;
        }
        for (const int code : {EIO, ENOSPC, EACCES, ENOMEM}) {
            for (int read = 1; read <= 24; ++read) {
                SCOPED_TRACE(std::string{name} + ", read " + std::to_string(read) + ", error " +
                             std::to_string(code));
                const platform::File file = openToRead(name);
                const std::string fault = "read:" + std::to_string(read) + ":" + std::to_string(code);
                setEnvironment("ROTATION_TEST_FAULT", fault.c_str());
                testhooks::resetTestHooks();
                sound::Decoder decoder;
                sound::Problem problem = sound::Decoder::open(file, decoder);
                std::vector<float> samples;
                if (!problem.failed()) {
                    // What an open tells is the file's: its caller may read
                    // no frame where it declares none.
                    EXPECT_EQ(decoder.info().frames, declared);
                    problem = readAll(decoder, samples);
                }
                setEnvironment("ROTATION_TEST_FAULT", nullptr);
                if (problem.failed()) {
                    EXPECT_EQ(problem.system.systemCode, code) << problem.why;
                } else {
                    EXPECT_EQ(samples.size(), whole.size());
                }
            }
        }
    }
}

// libsndfile, given no name, would look for a resource fork under names of
// its own in the current directory ("._", ".AppleDouble/"): whatever
// stands there is never opened, and nothing but a format the reader knows
// reaches libsndfile at all.
TEST_F(SoundFile, NoNameOfLibsndfilesOwnIsOpened)
{
    ASSERT_TRUE(sox("-n -r 44100 -c 2 plain.mp3 synth 1 sine 440 gain -3"));
    ASSERT_EQ(folder.read("plain.mp3").substr(0, 2), "\xff\xfb"s);  // no ID3 tag before its frames
    folder.write("._", "a resource fork that is no such thing");
    std::filesystem::create_directory(".AppleDouble");
    folder.write(".AppleDouble/plain.mp3", "nor this");
    folder.write("noise.bin", std::string(5000, '\x3c'));
    {
        const platform::File file = openToRead("plain.mp3");
        sound::Decoder decoder;
        const sound::Problem opened = sound::Decoder::open(file, decoder);
        ASSERT_FALSE(opened.failed()) << opened.why;
        std::vector<float> samples;
        ASSERT_FALSE(readAll(decoder, samples).failed());
        EXPECT_NEAR(static_cast<double>(samples.size()) / 2 / 44100, 1.0, 0.1);
    }
    const platform::File file = openToRead("noise.bin");
    sound::Decoder decoder;
    EXPECT_EQ(sound::Decoder::open(file, decoder).why, "libsndfile reads no sound in it (not sound data)");
}

// The copy is a 16-bit PCM WAV that every player plays, more than six
// channels as WAVE_FORMAT_EXTENSIBLE; its mark stands in its head before
// the samples, and the samples are those given.
TEST_F(SoundFile, ACopyIsA16BitPcmWavWithItsStringsBeforeTheSamples)
{
    const InfoStrings info{"tonlist 9.9", "Caf\xc3\xa9 Intro.mp3", "seconds=8 level=-16"};
    for (const std::uint32_t channels : {1U, 2U, 6U, 7U, 8U}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        std::vector<std::int16_t> samples(3000 * channels);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<std::int16_t>(i * 7919 % 65536 - 32768);
        }
        std::uint64_t size = 0;
        {
            const platform::File file = openToWrite("copy.wav");
            sound::WavWriter writer;
            ASSERT_FALSE(sound::WavWriter::open(file, channels, 48000, info, writer).failed());
            // In blocks of every size.
            for (std::size_t at = 0, block = 1; at < 3000; at += block, block = block * 3 + 1) {
                const std::size_t frames = std::min<std::size_t>(block, 3000 - at);
                ASSERT_FALSE(writer.write(samples.data() + at * channels, frames).failed());
            }
            ASSERT_FALSE(writer.finish(size).failed());
        }
        const std::string bytes = folder.read("copy.wav");
        EXPECT_EQ(size, bytes.size());
        const SoundFormat format = readSoundFormat(bytes.substr(0, soundHeadSize), bytes.size());
        EXPECT_TRUE(playsOnEveryPlayer(format));
        EXPECT_EQ(format.extensible, channels > 6);
        EXPECT_EQ(format.channelMask, channels == 7 ? 0x13FU : channels == 8 ? 0x63FU : 0U);
        EXPECT_EQ(format.channels, channels);
        EXPECT_EQ(format.rate, 48000U);
        EXPECT_EQ(format.dataOffset, sound::wavHeaderBytes(channels, info));
        EXPECT_EQ(format.dataSize, 3000U * 2 * channels);
        EXPECT_EQ(samplesOf(bytes), samples);
        const InfoStrings back = readInfoStrings(bytes.substr(0, soundHeadSize), format);
        EXPECT_EQ(back.software.substr(0, info.software.size() + 1), info.software + " ");
        EXPECT_EQ(back.title, info.title);
        EXPECT_EQ(back.comment, info.comment);
    }
    // No player takes more than eight channels: no such copy is begun.
    const platform::File file = openToWrite("nine.wav");
    sound::WavWriter writer;
    EXPECT_NE(sound::WavWriter::open(file, 9, 48000, info, writer).why, "");
    // The whole file's RIFF size stays under the 64 MiB the desktop's
    // event sounds refuse.
    const std::uint64_t most = sound::mostWavFrames(2, info);
    EXPECT_EQ(most, (refusedRiffSize + 7 - sound::wavHeaderBytes(2, info)) / 4);
    EXPECT_LT(sound::wavHeaderBytes(2, info) + most * 4 - 8, refusedRiffSize);
    EXPECT_GE(sound::wavHeaderBytes(2, info) + (most + 1) * 4 - 8, refusedRiffSize);
}

// A write to the copy that fails is the system's failure, met writing.
TEST_F(SoundFile, AWriteThatFailsIsTheSystemsFailureInWriting)
{
    const std::vector<std::int16_t> samples(44100 * 2);
    const platform::File file = openToWrite("copy.wav");
    setEnvironment("ROTATION_TEST_FAULT", "write:3:28");  // ENOSPC
    testhooks::resetTestHooks();
    sound::WavWriter writer;
    sound::Problem problem =
        sound::WavWriter::open(file, 2, 44100, {"tonlist 9.9", "a.flac", "whole"}, writer);
    for (int block = 0; block < 10 && !problem.failed(); ++block) {
        problem = writer.write(samples.data(), 44100);
    }
    std::uint64_t size = 0;
    if (!problem.failed()) {
        problem = writer.finish(size);
    }
    setEnvironment("ROTATION_TEST_FAULT", nullptr);
    EXPECT_EQ(problem.system.systemCode, ENOSPC);
    EXPECT_TRUE(problem.writing);
}

}  // namespace
