#include "sound/conversion.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sound/conversion_mark.h"
#include "sound/loudness.h"
#include "platform_test_hooks.h"
#include "sound/reshape.h"
#include "sound_fixtures.h"
#include "sound/sound_format.h"
#include "temp_folder.h"

namespace {

using namespace std::string_literals;

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

// The fade is the shorter of half a second and a tenth of the kept length. At 44100 Hz the two
// meet at 5 seconds: 220500 / 10 = 22050 frames, which is also half a second. Below that the tenth
// rules: 3 seconds keep 132300 frames and fade 13230.
TEST(Cut, KeepsTheFirstSecondsAndFadesTheirEnd)
{
    const struct {
        const char* what;
        // Empty where the source does not tell its length. If seconds are given, the cut then
        // takes the sound to be long enough: 8 * 44100 = 352800 frames, faded and counted as
        // shortened.
        std::optional<std::uint64_t> frames;
        std::optional<double> seconds;
        std::optional<std::uint64_t> kept;
        std::uint64_t fade;
        // Tells whether frames are dropped, not whether a limit was asked for: 8 seconds of a
        // sound of exactly 352800 frames is not shortened and gets no fade.
        bool shortened;
    } rows[] = {
        {"the whole sound", 441000, std::nullopt, 441000, 0, false},
        {"8 of 10 seconds: half a second of fade", 441000, 8.0, 352800, 22050, true},
        {"5 of 10 seconds: still half a second", 441000, 5.0, 220500, 22050, true},
        {"3 of 10 seconds: a tenth", 441000, 3.0, 132300, 13230, true},
        {"half a second: a tenth of it", 441000, 0.5, 22050, 2205, true},
        {"8 seconds of a 2-second sound: all of it, unfaded", 88200, 8.0, 88200, 0, false},
        {"8 seconds of an 8-second sound", 352800, 8.0, 352800, 0, false},
        {"8 seconds of a sound of unknown length", std::nullopt, 8.0, 352800, 22050, true},
        {"a length of unknown sound, whole", std::nullopt, std::nullopt, std::nullopt, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const sound::Cut cut = sound::cutFor(row.frames, 44100, row.seconds);
        EXPECT_EQ(cut.frames, row.kept);
        EXPECT_EQ(cut.fadeFrames, row.fade);
        EXPECT_EQ(cut.shortened, row.shortened);
        // Uncut rows must leave here, because the code below dereferences cut.frames, which is
        // empty in the last row.
        if (!cut.shortened) {
            EXPECT_EQ(sound::fadeGain(cut, 0), 1.0F);
            continue;
        }
        // Full before the fade, falling through it, nothing at the last frame.
        const std::uint64_t start = *cut.frames - cut.fadeFrames;
        EXPECT_EQ(sound::fadeGain(cut, start - 1), 1.0F);
        EXPECT_EQ(sound::fadeGain(cut, start), 1.0F);
        EXPECT_EQ(sound::fadeGain(cut, *cut.frames - 1), 0.0F);
        float previous = 1.0F;
        for (std::uint64_t index = start; index < *cut.frames; ++index) {
            const float gain = sound::fadeGain(cut, index);
            // ASSERT stops at the first rise; EXPECT could report thousands of them for one row.
            ASSERT_LE(gain, previous);
            previous = gain;
        }
        // Pins the middle of the curve, which a mere fall from 1 to 0 would leave open. The
        // tolerance covers an odd length such as 2205, whose half is rounded down to 1102.
        EXPECT_NEAR(sound::fadeGain(cut, start + cut.fadeFrames / 2), 0.5F, 0.01F);
    }
}

// A sound outside the set, made into one in it: mixed down to stereo past
// the channels taken, resampled to the nearest rate taken, in blocks, its
// tone the same tone after. The reference is the tone itself, compared by
// its signal-to-noise ratio, not sample for sample.
TEST(Reshaper, MixesDownAndResamplesIntoTheSet)
{
    if (!sound::canResample()) {
        GTEST_SKIP() << "built without libsamplerate";
    }
    struct Row {
        std::uint32_t channels;
        std::uint32_t rate;
        std::uint32_t outChannels;
        std::uint32_t outRate;
        double tone;  // Hz, under both Nyquist limits
    };
    const Row rows[] = {
        {1, 50, 1, 8000, 5},        {2, 7999, 2, 8000, 440},   {2, 192001, 2, 48000, 1000},
        {1, 384000, 1, 48000, 1000}, {9, 44100, 2, 44100, 440}, {18, 22050, 2, 22050, 440},
        {8, 48000, 8, 48000, 440},
    };
    constexpr double pi = 3.14159265358979323846;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.channels) + " channels, " + std::to_string(row.rate) + " Hz");
        EXPECT_EQ(sound::reshapedChannels(row.channels), row.outChannels);
        EXPECT_EQ(sound::reshapedRate(row.rate), row.outRate);
        sound::Reshaper reshaper;
        ASSERT_FALSE(sound::Reshaper::open(row.channels, row.rate, reshaper).failed());
        // Two seconds, every channel the same tone at half scale, in blocks
        // of an odd size.
        const std::size_t total = 2ULL * row.rate;
        const std::size_t block = 1000;
        std::vector<float> out;
        std::vector<float> in;
        for (std::size_t start = 0; start < total; start += block) {
            const std::size_t frames = std::min(block, total - start);
            in.assign(frames * row.channels, 0.0F);
            for (std::size_t frame = 0; frame < frames; ++frame) {
                const double t = static_cast<double>(start + frame) / row.rate;
                for (std::uint32_t channel = 0; channel < row.channels; ++channel) {
                    in[frame * row.channels + channel] = static_cast<float>(0.5 * std::sin(2 * pi * row.tone * t));
                }
            }
            ASSERT_FALSE(reshaper.process(in.data(), frames, start + frames >= total, out).failed());
        }
        const std::size_t outFrames = out.size() / row.outChannels;
        EXPECT_NEAR(static_cast<double>(outFrames), 2.0 * row.outRate, row.outRate * 0.01);
        // The middle second, against the tone (the resampler's delay found
        // by the best of a few shifts).
        double best = -1000;
        for (int shift = -64; shift <= 64; ++shift) {
            double signal = 0;
            double noise = 0;
            for (std::size_t frame = row.outRate / 2; frame < row.outRate * 3 / 2 && frame < outFrames; ++frame) {
                const double t = (static_cast<double>(frame) + shift) / row.outRate;
                const double want = 0.5 * std::sin(2 * pi * row.tone * t);
                for (std::uint32_t channel = 0; channel < row.outChannels; ++channel) {
                    const double got = out[frame * row.outChannels + channel];
                    signal += want * want;
                    noise += (got - want) * (got - want);
                }
            }
            best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-20)));
        }
        EXPECT_GT(best, 30.0);
        for (const float sample : out) {
            ASSERT_LE(std::fabs(sample), 1.0F);
        }
    }
}

TEST(Leveling, BringsEachSoundToOneLoudnessNeverPastThePeakCeiling)
{
    const struct {
        const char* what;
        sound::Loudness loudness;
        double gain;
    } rows[] = {
        {"a song mastered loud", {-8.0, -0.1, 200}, -8.0},
        {"a quiet jingle, room under the ceiling", {-30.0, -20.0, 3}, 14.0},
        {"a quiet jingle whose peak would pass the ceiling", {-30.0, -12.0, 3}, 11.0},
        {"at the target already", {-16.0, -3.0, 10}, 0.0},
        {"too short for a reading: to the ceiling", {-20.0, -6.0, 0.3}, 5.0},
        {"too quiet for a reading, its peak low: to the ceiling", {minusInfinity, -50.0, 3}, 49.0},
        // Under the gate, a loudness of at most -70 LUFS: never past the target.
        {"too quiet for a reading, its peak lower still: no louder than the target", {minusInfinity, -60.0, 3},
         54.0},
        {"an hour too quiet for a reading", {minusInfinity, -85.0, 3600}, 54.0},
        {"digital silence stays", {minusInfinity, minusInfinity, 3}, 0.0},
        {"an hour of digital silence stays", {minusInfinity, minusInfinity, 3600}, 0.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_DOUBLE_EQ(sound::levelGain(row.loudness), row.gain);
        EXPECT_EQ(sound::unread(row.loudness) == sound::Unread::tooShort, row.loudness.seconds < 0.4);
        if (std::isfinite(row.loudness.truePeak)) {
            EXPECT_LE(row.loudness.truePeak + sound::levelGain(row.loudness), sound::peakCeiling);
        }
    }
}

TEST(Leveling, ASoundWithinItsLengthAndOneLuOfTheTargetIsKeptAsItIs)
{
    sound::Settings level;
    level.level = true;
    sound::Settings eight;
    eight.seconds = 8.0;
    sound::Settings both = eight;
    both.level = true;
    const struct {
        const char* what;
        sound::Loudness loudness;
        std::uint64_t frames;
        sound::Settings settings;
        bool kept;
    } rows[] = {
        {"no settings", {-30.0, -10.0, 5}, 5 * 44100, {}, true},
        {"within 1 LU", {-16.9, -3.0, 5}, 5 * 44100, level, true},
        {"just past 1 LU", {-17.1, -3.0, 5}, 5 * 44100, level, false},
        {"loud", {-9.0, -0.5, 5}, 5 * 44100, level, false},
        {"longer than asked", {-16.0, -3.0, 10}, 10 * 44100, eight, false},
        {"within its length", {-30.0, -3.0, 5}, 5 * 44100, eight, true},
        {"within both", {-16.2, -3.0, 5}, 5 * 44100, both, true},
        {"short, near the ceiling", {-20.0, -1.5, 0.2}, 8820, level, true},
        {"short, far below it", {-30.0, -12.0, 0.2}, 8820, level, false},
        {"long and too quiet for a reading", {minusInfinity, -60.0, 3}, 3 * 44100, level, false},
        {"long and silent", {minusInfinity, minusInfinity, 3600}, 3600 * 44100, level, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(sound::keptAsItIs(row.loudness, row.frames, 44100, row.settings), row.kept);
    }
}

// A copy knows itself by its mark; a copy made before the mark by its
// name and its bare header; anything else is someone else's.
TEST(ConversionMark, TellsOurCopiesFromEveryoneElses)
{
    const sound::SourceIdentity source = sound::identifySource("fLaC source head", 123456, 1700000000123456789);
    sound::Settings settings;
    settings.seconds = 8.0;
    settings.level = true;
    sound::ConversionMark mark;
    mark.program = "tonlist 1.3.0";
    mark.source = "Don't Stop Me Now.flac";
    mark.identity = source;
    mark.settings = settings;
    mark.loudness = -16.04;
    mark.truePeak = -1.0;
    const auto copyWith = [](const sound::ConversionMark& made) {
        const InfoStrings strings = sound::markStrings(made);
        const auto sub = [](std::string_view id, const std::string& text) {
            std::string body = text + '\0';
            if (body.size() % 2 != 0) {
                body += '\0';
            }
            return std::string{id} + little(body.size(), 4) + body;
        };
        HandWav wav;
        const std::string list = sub("ISFT", strings.software + " (libsndfile-1.2.0)") +
                                 sub("INAM", strings.title) + sub("ICMT", strings.comment);
        wav.before = "LIST" + little(4 + list.size(), 4) + "INFO" + list;
        return wav.bytes();
    };
    sound::ConversionMark otherSource = mark;
    otherSource.source = "Other.flac";
    // A mark of a release that recorded no time cannot tell a source
    // whose head and size stayed: made anew.
    sound::ConversionMark untimed = mark;
    untimed.identity.timed = false;
    untimed.identity.modified = 0;
    sound::ConversionMark otherProgram = mark;
    otherProgram.program = "someone 2.0";
    // A copy tonlist made before 1.3.0: RIFF, a format chunk and the data, 44
    // bytes before the samples.
    HandWav earlier;
    earlier.channels = 1;
    earlier.rate = 8000;
    earlier.dataBytes = 200;
    const std::string bare = earlier.bytes();
    ASSERT_EQ(bare.size(), 44U + 200U);
    sound::Settings whole;
    const struct {
        const char* what;
        std::string name;
        std::string bytes;
        sound::SourceIdentity identity;
        sound::Settings settings;
        sound::CopyOrigin origin;
    } rows[] = {
        {"our copy, made so", "Don_t_Stop_Me_Now.wav", copyWith(mark), source, settings, sound::CopyOrigin::current},
        {"our copy, other settings", "Don_t_Stop_Me_Now.wav", copyWith(mark), source, whole, sound::CopyOrigin::outdated},
        {"our copy, the source edited", "Don_t_Stop_Me_Now.wav", copyWith(mark),
         sound::identifySource("fLaC source head, edited", 123456, 1700000000123456789), settings, sound::CopyOrigin::outdated},
        {"our copy, the source changed past its head", "Don_t_Stop_Me_Now.wav", copyWith(mark),
         sound::identifySource("fLaC source head", 123456, 1700000000123456790), settings,
         sound::CopyOrigin::outdated},
        {"our copy, of an earlier mark that recorded no time", "Don_t_Stop_Me_Now.wav", copyWith(untimed), source,
         settings, sound::CopyOrigin::outdated},
        {"our copy of another sound", "Don_t_Stop_Me_Now.wav", copyWith(otherSource), source, settings,
         sound::CopyOrigin::foreign},
        {"another program's mark", "Don_t_Stop_Me_Now.wav", copyWith(otherProgram), source, settings,
         sound::CopyOrigin::foreign},
        {"no mark at all", "Don_t_Stop_Me_Now.wav", HandWav{}.bytes(), source, settings, sound::CopyOrigin::foreign},
        {"X.wav from before 1.3.0", "Don't Stop Me Now.wav", bare, source, settings,
         sound::CopyOrigin::earlierRelease},
        {"X-16bit.wav from before 1.3.0", "Don't Stop Me Now-16bit.wav", bare, source, settings,
         sound::CopyOrigin::earlierRelease},
        {"a bare header under another name", "Mine.wav", bare, source, settings, sound::CopyOrigin::foreign},
        {"a bare header with more after it", "Don't Stop Me Now.wav", bare + "LIST" + little(4, 4) + "INFO", source,
         settings, sound::CopyOrigin::foreign},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string head = row.bytes.substr(0, soundHeadSize);
        const SoundFormat format = readSoundFormat(head, row.bytes.size());
        EXPECT_EQ(sound::copyOrigin(row.name, head, format, "tonlist", mark.source, row.identity, row.settings),
                  row.origin);
    }
    // The mark reads back as it was written.
    const std::string copy = copyWith(mark);
    const std::optional<sound::ConversionMark> back =
        sound::readConversionMark(copy, readSoundFormat(copy), "tonlist");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->program, mark.program);
    EXPECT_EQ(back->source, mark.source);
    EXPECT_EQ(back->identity, mark.identity);
    EXPECT_EQ(sound::settingsText(back->settings), "seconds=8 level=-16");
    EXPECT_DOUBLE_EQ(*back->loudness, -16.0);
    EXPECT_DOUBLE_EQ(*back->truePeak, -1.0);
    // A mark of a copy made before the reshaping was recorded says none.
    EXPECT_FALSE(back->resampledFrom.has_value());
    EXPECT_FALSE(back->mixedFrom.has_value());
    const sound::ConversionMark reshaped = sound::reshapedMark(mark, 9, 192001, 2, 48000);
    const std::string reshapedCopy = copyWith(reshaped);
    const SoundFormat reshapedFormat = readSoundFormat(reshapedCopy);
    const std::optional<sound::ConversionMark> reshapedBack =
        sound::readConversionMark(reshapedCopy, reshapedFormat, "tonlist");
    ASSERT_TRUE(reshapedBack.has_value());
    EXPECT_EQ(reshapedBack->resampledFrom, std::optional<std::uint32_t>{192001});
    EXPECT_EQ(reshapedBack->mixedFrom, std::optional<std::uint32_t>{9});
    // The reshaping is what the source was, not a setting: the copy is
    // current all the same.
    EXPECT_EQ(sound::copyOrigin("Don_t_Stop_Me_Now.wav", reshapedCopy, reshapedFormat, "tonlist", mark.source, source,
                                settings),
              sound::CopyOrigin::current);
    const sound::ConversionMark kept = sound::reshapedMark(mark, 2, 44100, 2, 44100);
    EXPECT_FALSE(kept.resampledFrom.has_value() || kept.mixedFrom.has_value());
    EXPECT_EQ(sound::settingsText({}), "whole");
    sound::Settings fraction;
    fraction.seconds = 2.5;
    EXPECT_EQ(sound::settingsText(fraction), "seconds=2.5");
}

class Conversion : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = whyNoDecodedSounds(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // Converts `name` into "copy.wav"; the problem it met.
    sound::Problem convert(const std::string& name, const sound::Settings& settings,
                           sound::ConversionResult& result)
    {
        const platform::File source = openToRead(name);
        const platform::File target = openToWrite("copy.wav");
        sound::ConversionMark mark;
        mark.program = "tonlist 9.9";
        mark.source = name;
        const std::string head = folder.read(name).substr(0, soundHeadSize);
        mark.identity = sound::identifySource(head, folder.read(name).size(), 0);
        mark.settings = settings;
        return sound::convert(source, target, settings, mark, result);
    }

    // The loudness of a file, read whole.
    static sound::Loudness loudnessOf(const std::string& name)
    {
        const platform::File file = openToRead(name);
        sound::Loudness loudness;
        std::optional<std::uint64_t> frames;
        std::uint32_t rate = 0;
        const sound::Problem problem = sound::measure(file, {}, loudness, frames, rate);
        EXPECT_FALSE(problem.failed()) << problem.why;
        return loudness;
    }

    TempFolder folder;
};

// Songs mastered far apart come out of one loudness, none past the peak
// ceiling, and each copy's mark says so.
TEST_F(Conversion, LevelingBringsSongsMasteredFarApartToOneLoudness)
{
    if (!sound::canMeasureLoudness()) {
        GTEST_SKIP() << "built without libebur128";
    }
    // A quiet sound with a click in it, whose peak keeps the gain down.
    {
        std::vector<std::int16_t> samples(44100 * 3);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<std::int16_t>(200 * std::sin(static_cast<double>(i) * 0.0627));
        }
        samples[40000] = 30000;
        const platform::File file = openToWrite("click.wav");
        sound::WavWriter writer;
        ASSERT_FALSE(sound::WavWriter::open(file, 1, 44100, {}, writer).failed());
        ASSERT_FALSE(writer.write(samples.data(), samples.size()).failed());
        std::uint64_t size = 0;
        ASSERT_FALSE(writer.finish(size).failed());
    }
    ASSERT_TRUE(sox("-n -r 44100 -c 2 loud.flac synth 6 pinknoise gain -2"));
    ASSERT_TRUE(sox("-n -r 48000 -c 1 quiet.flac synth 6 sine 330 gain -38"));
    ASSERT_TRUE(sox("-n -r 22050 -c 2 -b 24 mid.wav synth 6 sine 550 gain -20"));
    ASSERT_TRUE(sox("-n -r 44100 -c 1 short.wav synth 0.25 sine 660 gain -20"));
    sound::Settings settings;
    settings.level = true;
    const struct {
        const char* name;
        bool peakBound;  // its gain stops at the ceiling
        bool reading;    // long enough for an integrated reading
    } rows[] = {
        {"loud.flac", false, true}, {"quiet.flac", false, true}, {"mid.wav", false, true},
        {"click.wav", true, true},  {"short.wav", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sound::ConversionResult result;
        const sound::Problem problem = convert(row.name, settings, result);
        ASSERT_FALSE(problem.failed()) << problem.why;
        ASSERT_TRUE(result.before.has_value());
        const sound::Loudness after = loudnessOf("copy.wav");
        EXPECT_LE(after.truePeak, sound::peakCeiling + 0.1);
        if (row.peakBound) {
            EXPECT_NEAR(after.truePeak, sound::peakCeiling, 0.2);
            if (row.reading) {
                EXPECT_LT(after.integrated, sound::targetLoudness - 1);
            }
        } else {
            EXPECT_NEAR(after.integrated, sound::targetLoudness, 0.2);
        }
        const std::string copy = folder.read("copy.wav");
        const std::string head = copy.substr(0, soundHeadSize);
        const SoundFormat format = readSoundFormat(head, copy.size());
        EXPECT_TRUE(playsOnEveryPlayer(format));
        const std::optional<sound::ConversionMark> mark = sound::readConversionMark(head, format, "tonlist");
        ASSERT_TRUE(mark.has_value());
        EXPECT_TRUE(mark->settings.level);
        ASSERT_TRUE(mark->truePeak.has_value());
        EXPECT_NEAR(*mark->truePeak, after.truePeak, 0.2);
        EXPECT_EQ(mark->loudness.has_value(), row.reading);
        if (mark->loudness) {
            EXPECT_NEAR(*mark->loudness, after.integrated, 0.2);
        }
        // Leveled once, it is kept as it is when leveled again.
        if (!row.peakBound) {
            std::optional<std::uint64_t> frames;
            std::uint32_t rate = 0;
            sound::Loudness again;
            const platform::File file = openToRead("copy.wav");
            ASSERT_FALSE(sound::measure(file, settings, again, frames, rate).failed());
            EXPECT_TRUE(sound::keptAsItIs(again, frames, rate, settings));
        }
    }
}

// A leveled cut is decoded once and held while it is measured when it is
// short, read twice when it is long: the copy is byte for byte the one
// written from a loudness measured apart, with the same gain, whichever
// way it was made; and its mark states that loudness.
TEST_F(Conversion, ALeveledCutHeldInMemoryIsTheCopyReadTwiceMakes)
{
    if (!sound::canMeasureLoudness()) {
        GTEST_SKIP() << "built without libebur128";
    }
    ASSERT_TRUE(sox("-n -r 48000 -c 2 song.flac synth 40 pinknoise gain -20 fade 0 40 5"));
    const struct {
        const char* what;
        std::optional<double> seconds;
    } rows[] = {{"8 seconds, held", 8.0}, {"3 seconds, held", 3.0}, {"the whole song, read twice", std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        sound::Settings settings;
        settings.level = true;
        settings.seconds = row.seconds;
        sound::ConversionResult once;
        ASSERT_FALSE(convert("song.flac", settings, once).failed());
        const std::string made = folder.read("copy.wav");
        std::filesystem::remove("copy.wav");
        sound::Loudness measured;
        std::optional<std::uint64_t> frames;
        std::uint32_t rate = 0;
        {
            const platform::File file = openToRead("song.flac");
            ASSERT_FALSE(sound::measure(file, settings, measured, frames, rate).failed());
        }
        const platform::File source = openToRead("song.flac");
        const platform::File target = openToWrite("copy.wav");
        sound::ConversionMark mark;
        mark.program = "tonlist 9.9";
        mark.source = "song.flac";
        const std::string head = folder.read("song.flac").substr(0, soundHeadSize);
        mark.identity = sound::identifySource(head, folder.read("song.flac").size(), 0);
        mark.settings = settings;
        sound::ConversionResult apart;
        ASSERT_FALSE(sound::convert(source, target, settings, mark, apart, measured).failed());
        EXPECT_EQ(once.gain, apart.gain);
        EXPECT_EQ(once.frames, apart.frames);
        EXPECT_EQ(once.frames, row.seconds ? static_cast<std::uint64_t>(*row.seconds * 48000) : 40U * 48000);
        EXPECT_TRUE(folder.read("copy.wav") == made) << "the copies differ";
    }
}

// A long sound's copy made on spans, decoded, measured and written side by
// side, is byte for byte the one a decode that uses no spans makes, with
// one worker or many, whole or cut, leveled or not, from 16-bit samples
// (decoded once) and from finer ones (decoded again for the gain); its
// loudness is the unbroken reading's.
TEST_F(Conversion, ACopyMadeOnSpansIsTheOneAnUnbrokenDecodeMakes)
{
    ASSERT_TRUE(sox("-R -n -r 44100 -c 2 -b 16 song.flac synth 15 pinknoise gain -20 fade 0 15 4 tremolo 0.4 60"));
    ASSERT_TRUE(sox("-R -n -r 48000 -c 2 -b 24 fine.flac synth 15.03 sine 440 gain -12 tremolo 0.3 70"));
    ASSERT_TRUE(sox("-R -n -r 8000 -c 1 -b 16 voice.wav synth 15 brownnoise gain -30 tremolo 0.2 80"));
    ASSERT_TRUE(sox("-R -n -r 44100 -c 2 -b 16 song.aiff synth 15.5 pinknoise gain -8"));
    std::vector<std::string> sources = {"song.flac", "fine.flac", "voice.wav", "song.aiff"};
    // Lossy ones: Ogg Vorbis, and MP3 of a constant and of a variable
    // rate.
    if (sox("-R -n -r 44100 -c 2 song.ogg synth 14 pinknoise gain -10 tremolo 0.5 50")) {
        sources.emplace_back("song.ogg");
    }
    if (sox("-R -n -r 44100 -c 2 song.mp3 synth 14.3 pinknoise gain -10 tremolo 0.5 50") &&
        sox("-R -n -r 48000 -c 2 -C -4.2 vbr.mp3 synth 12.5 pinknoise gain -16 tremolo 0.7 40")) {
        sources.emplace_back("song.mp3");
        sources.emplace_back("vbr.mp3");
    }
    const bool leveling = sound::canMeasureLoudness();
    const struct {
        const char* what;
        std::optional<double> seconds;
        bool level;
    } rows[] = {{"whole", std::nullopt, false},
                {"whole, leveled", std::nullopt, true},
                {"12 seconds", 12.0, false},
                {"12 seconds, leveled", 12.0, true}};
    for (const std::string& name : sources) {
        for (const auto& row : rows) {
            if (row.level && !leveling) {
                continue;
            }
            SCOPED_TRACE(name + ", " + row.what);
            sound::Settings settings;
            settings.seconds = row.seconds;
            settings.level = row.level;
            std::string unbroken;
            sound::ConversionResult first;
            for (const std::size_t workers : {0U, 1U, 2U, 5U}) {
                SCOPED_TRACE(std::to_string(workers) + " workers (0: no spans)");
                std::filesystem::remove("copy.wav");
                const platform::File source = openToRead(name);
                const platform::File target = openToWrite("copy.wav");
                sound::ConversionMark mark;
                mark.program = "tonlist 9.9";
                mark.source = name;
                mark.settings = settings;
                sound::Converter converter;
                ASSERT_FALSE(sound::Converter::open(source, settings, mark, converter).failed());
                converter.useSpanWorkers(workers);
                sound::ConversionResult result;
                const sound::Problem problem = converter.write(target, result);
                ASSERT_FALSE(problem.failed()) << problem.why;
                const std::string made = folder.read("copy.wav");
                EXPECT_EQ(made.size(), result.size);
                if (workers == 0) {
                    unbroken = made;
                    first = result;
                    continue;
                }
                EXPECT_EQ(result.frames, first.frames);
                EXPECT_EQ(result.before.has_value(), first.before.has_value());
                if (result.before && first.before) {
                    EXPECT_NEAR(result.before->integrated, first.before->integrated, 0.01);
                    EXPECT_EQ(result.before->truePeak, first.before->truePeak);
                    // The same but for the order in which the library
                    // sums the parts' blocks: the same 32-bit gain.
                    EXPECT_NEAR(result.gain, first.gain, 1e-9);
                }
                EXPECT_TRUE(made == unbroken) << "the copies differ";
                if (made != unbroken) {
                    const std::vector<std::int16_t> want = samplesOf(unbroken);
                    const std::vector<std::int16_t> got = samplesOf(made);
                    std::size_t differ = 0;
                    for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
                        differ += want[i] != got[i] ? 1U : 0U;
                    }
                    ADD_FAILURE() << differ << " of " << want.size() << " samples differ; sizes " << unbroken.size()
                                  << " and " << made.size();
                }
            }
        }
    }
}

// Whatever read or write of a copy made on spans fails, on whichever
// worker, the conversion says so with the system's code, and whether it
// was met reading the sound or writing the copy; past the last call the
// copy is the one an unbroken decode makes.
TEST_F(Conversion, AFailureOnAnySpanIsTold)
{
    ASSERT_TRUE(sox("-R -n -r 8000 -c 1 -b 16 long.flac synth 13 pinknoise gain -20"));
    sound::Settings settings;
    settings.level = sound::canMeasureLoudness();
    settings.seconds = 12.0;
    // The fault is made on the calls of the conversion alone.
    const auto convertWith = [&](std::size_t workers, const char* fault, sound::Problem& problem) {
        std::filesystem::remove("copy.wav");
        testhooks::resetTestHooks();
        const platform::File source = openToRead("long.flac");
        const platform::File target = openToWrite("copy.wav");
        setEnvironment("ROTATION_TEST_FAULT", fault);
        sound::Converter converter;
        problem = sound::Converter::open(source, settings, {}, converter);
        if (!problem.failed()) {
            converter.useSpanWorkers(workers);
            sound::ConversionResult result;
            problem = converter.write(target, result);
        }
        setEnvironment("ROTATION_TEST_FAULT", nullptr);
        return folder.read("copy.wav");
    };
    sound::Problem problem;
    const std::string unbroken = convertWith(0, nullptr, problem);
    ASSERT_FALSE(problem.failed()) << problem.why;
    const struct {
        const char* fault;
        int code;
        bool writing;
    } rows[] = {{"read@long.flac", EIO, false},   {"seek@long.flac", EIO, false}, {"stat@long.flac", EIO, false},
                {"read@copy.wav", EIO, true},     {"write@copy.wav", ENOSPC, true},
                {"truncate@copy.wav", EIO, true}, {"write@copy.wav", EIO, true}};
    for (const auto& row : rows) {
        int calls = 0;
        for (int call = 1; call <= 400; ++call) {
            SCOPED_TRACE(std::string{row.fault} + " at call " + std::to_string(call));
            const std::string fault = std::string{row.fault} + ":" + std::to_string(call) + ":" + std::to_string(row.code);
            const std::string made = convertWith(3, fault.c_str(), problem);
            if (!problem.failed()) {
                EXPECT_TRUE(made == unbroken) << "the copies differ";
                break;
            }
            ++calls;
            EXPECT_EQ(problem.system.systemCode, row.code) << problem.why;
            EXPECT_EQ(problem.writing, row.writing);
        }
        EXPECT_GT(calls, 0) << row.fault << ": no such call";
        EXPECT_LT(calls, 400) << row.fault << ": no end to the calls";
    }
}

// --seconds keeps the first seconds exactly, as they were, and fades the
// last part to nothing.
TEST_F(Conversion, ACopyOfAFewSecondsKeepsThemAndFadesItsEnd)
{
    // The source has 16 bits like the copy, so samples before the fade can be compared for
    // equality.
    ASSERT_TRUE(sox("-n -r 8000 -c 1 -b 16 long.wav synth 10 sine 440 gain -6"));
    sound::Settings settings;
    settings.seconds = 3.0;
    sound::ConversionResult result;
    ASSERT_FALSE(convert("long.wav", settings, result).failed());
    EXPECT_TRUE(result.shortened);
    EXPECT_EQ(result.frames, 24000U);
    const std::vector<std::int16_t> source = samplesOf(folder.read("long.wav"));
    const std::vector<std::int16_t> copy = samplesOf(folder.read("copy.wav"));
    ASSERT_EQ(copy.size(), 24000U);
    // Half a second would be 4000 frames at 8000 Hz, so the tenth is the shorter of the two.
    const std::size_t fade = 2400;  // a tenth of 3 seconds
    EXPECT_TRUE(std::equal(copy.begin(), copy.end() - fade, source.begin()));
    EXPECT_EQ(copy.back(), 0);
    // The envelope falls: each tenth of the fade holds less than the one before.
    int previous = 1 << 20;
    for (std::size_t part = 0; part < 10; ++part) {
        int peak = 0;
        // A part is 240 samples, about 13 periods of 440 Hz at 8000 Hz, so its highest sample
        // follows the envelope and not the phase of the wave.
        for (std::size_t i = 0; i < fade / 10; ++i) {
            peak = std::max(peak, std::abs(static_cast<int>(copy[copy.size() - fade + part * fade / 10 + i])));
        }
        EXPECT_LT(peak, previous);
        previous = peak;
    }
    // A sound shorter than the seconds is kept whole, unfaded.
    settings.seconds = 20.0;
    // The same result is used again, so shortened has to be set back to false, not just left
    // alone.
    ASSERT_FALSE(convert("long.wav", settings, result).failed());
    EXPECT_FALSE(result.shortened);
    EXPECT_EQ(samplesOf(folder.read("copy.wav")), source);
}

// What a converter opened on a sound says its copy will take is known
// before a byte is written, and the copy takes no more: the room is
// reserved first. A sound that holds no frame gives no copy.
TEST_F(Conversion, TheCopysSizeIsKnownBeforeItIsWritten)
{
    ASSERT_TRUE(sox("-n -r 44100 -c 2 -b 24 deep.wav synth 2 sine 440"));
    ASSERT_TRUE(sox("-n -r 22050 -c 1 song.flac synth 3 sine 550"));
    for (const char* name : {"deep.wav", "song.flac"}) {
        for (const bool level : {false, true}) {
            SCOPED_TRACE(std::string{name} + (level ? ", leveled" : ""));
            sound::Settings settings;
            settings.level = level;
            // The leveled run is also cut, so the size has to follow the cut and not the source's
            // length: song.flac has 66150 frames whole and 33075 in 1.5 seconds.
            settings.seconds = level ? std::optional<double>{1.5} : std::nullopt;
            const platform::File source = openToRead(name);
            sound::ConversionMark mark;
            mark.program = "tonlist 9.9";
            mark.source = name;
            mark.settings = settings;
            sound::Converter converter;
            ASSERT_FALSE(sound::Converter::open(source, settings, mark, converter).failed());
            // Asked before copy.wav is opened, so the figure can come only from the source, the
            // settings and the mark.
            const std::optional<std::uint64_t> expected = converter.copyBytes();
            ASSERT_TRUE(expected.has_value());
            const platform::File target = openToWrite("copy.wav");
            sound::ConversionResult result;
            ASSERT_FALSE(converter.write(target, result).failed());
            EXPECT_EQ(result.size, folder.read("copy.wav").size());
            EXPECT_LE(result.size, *expected);
            // The figure may be too high, but by 64 bytes at most.
            EXPECT_GE(result.size + 64, *expected);
        }
    }
    HandWav empty;
    empty.dataBytes = 3;  // less than one frame
    folder.write("empty.wav", empty.bytes());
    sound::ConversionResult result;
    EXPECT_NE(convert("empty.wav", {}, result).why.find("no sound to play"), std::string::npos);
}

// A float sound's samples beyond full scale are clipped, never wrapped
// round, and one that is no number is silence.
TEST_F(Conversion, FloatSamplesAreRoundedAndClipped)
{
    const float values[] = {0.5F, -0.5F, 2.0F, -2.0F, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            1.0F / 65536, 3.0F / 65536, -1.0F / 65536};
    const std::int16_t expected[] = {16384, -16384, 32767, -32768, 32767, -32768, 0, 0, 2, 0};
    std::string data;
    for (const float value : values) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        data += little(bits, 4);
    }
    HandWav floats;
    floats.tag = 3;
    floats.bits = 32;
    floats.channels = 1;
    floats.rate = 8000;
    floats.dataBytes = 0;
    floats.dataSize = static_cast<std::int64_t>(data.size());
    folder.write("float.wav", floats.bytes() + data);
    sound::ConversionResult result;
    const sound::Problem problem = convert("float.wav", {}, result);
    ASSERT_FALSE(problem.failed()) << problem.why;
    // Ten samples are too short to be heard at login: silence leads them
    // up to the shortest sound that is (a player loses a stream's first
    // moments), and the copy plays.
    std::vector<std::int16_t> heard(shortestHeardFrames(8000) - std::size(expected), 0);
    heard.insert(heard.end(), std::begin(expected), std::end(expected));
    const std::string copy = folder.read("copy.wav");
    EXPECT_EQ(samplesOf(copy), heard);
    EXPECT_EQ(result.frames, heard.size());
    EXPECT_TRUE(playsOnEveryPlayer(readSoundFormat(copy.substr(0, soundHeadSize), copy.size())));
}

// What the players refuse of a header is made whole; the samples stay as
// they were, and the channels and rate too.
TEST_F(Conversion, ACopyPlaysWhereItsSourceDoesNot)
{
    HandWav padded;
    padded.channels = 1;
    padded.rate = 22050;
    padded.before = "JUNK" + little(3, 4) + "abc" + '\0';
    padded.dataBytes = 40000;  // long enough to be heard
    folder.write("padded.wav", padded.bytes());
    ASSERT_TRUE(sox("-n -r 48000 -c 6 six.flac synth 1 sine 440 gain -6"));
    HandWav seven;  // under the plain tag, which the players refuse past 6
    seven.channels = 7;
    seven.dataBytes = 14 * 4000;
    folder.write("seven.wav", seven.bytes());
    HandWav slow;  // resampled to the lowest rate taken
    slow.channels = 1;
    slow.rate = 7999;
    slow.dataBytes = 16000;
    folder.write("slow.wav", slow.bytes());
    HandWav nine;  // mixed down to stereo
    nine.channels = 9;
    nine.extensible = true;
    nine.channelMask = 0x1FF;
    nine.dataBytes = 18 * 4000;
    folder.write("nine.wav", nine.bytes());
    HandWav both = nine;
    both.rate = 192001;
    folder.write("both.wav", both.bytes());
    const std::optional<std::uint32_t> none;
    const struct {
        const char* name;
        std::uint32_t channels;
        std::uint32_t rate;
        std::optional<std::uint32_t> resampledFrom;  // as the copy's mark records it
        std::optional<std::uint32_t> mixedFrom;
    } rows[] = {{"padded.wav", 1, 22050, none, none}, {"six.flac", 6, 48000, none, none},
                {"slow.wav", 1, 8000, 7999, none},   {"nine.wav", 2, 44100, none, 9},
                {"both.wav", 2, 48000, 192001, 9},   {"seven.wav", 7, 44100, none, none}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.resampledFrom || row.mixedFrom) && !sound::canResample()) {
            continue;
        }
        const std::string bytes = folder.read(row.name);
        EXPECT_FALSE(playsOnEveryPlayer(readSoundFormat(bytes.substr(0, soundHeadSize), bytes.size())));
        sound::ConversionResult result;
        const sound::Problem problem = convert(row.name, {}, result);
        ASSERT_FALSE(problem.failed()) << problem.why;
        EXPECT_EQ(result.channels, row.channels);
        EXPECT_EQ(result.rate, row.rate);
        const std::string copy = folder.read("copy.wav");
        EXPECT_EQ(result.size, copy.size());
        const SoundFormat format = readSoundFormat(copy.substr(0, soundHeadSize), copy.size());
        EXPECT_TRUE(playsOnEveryPlayer(format));
        const std::optional<sound::ConversionMark> mark = sound::readConversionMark(copy, format, "tonlist");
        ASSERT_TRUE(mark.has_value());
        EXPECT_EQ(mark->resampledFrom, row.resampledFrom);
        EXPECT_EQ(mark->mixedFrom, row.mixedFrom);
    }
    EXPECT_EQ(samplesOf(folder.read("copy.wav")), samplesOf(folder.read("seven.wav")));
    sound::ConversionResult result;
    ASSERT_FALSE(convert("padded.wav", {}, result).failed());
    const std::vector<std::int16_t> copied = samplesOf(folder.read("copy.wav"));
    const std::string source = padded.bytes();
    const std::string data = source.substr(source.size() - 40000);
    ASSERT_EQ(copied.size(), 20000U);
    for (std::size_t i = 0; i < copied.size(); ++i) {
        ASSERT_EQ(copied[i], static_cast<std::int16_t>(static_cast<unsigned char>(data[2 * i]) |
                                                       (static_cast<unsigned char>(data[2 * i + 1]) << 8U)));
    }
}

// A copy that no player would play, or that a WAV cannot hold, is refused
// with the reason before a byte of it is written; --seconds makes a long
// one fit.
TEST_F(Conversion, ACopyThatCouldNotPlayIsRefusedBeforeAByteIsWritten)
{
    HandWav many;
    many.channels = 300;
    many.dataBytes = 6000;
    folder.write("many.wav", many.bytes());
    HandWav slow;
    slow.rate = 1;
    folder.write("slow.wav", slow.bytes());
    // A FLAC whose header declares 2^34 frames: 64 GiB of copy.
    ASSERT_TRUE(sox("-n -r 44100 -c 2 huge.flac synth 2 sine 440"));
    std::string flac = folder.read("huge.flac");
    ASSERT_EQ(flac.substr(0, 4), "fLaC");
    flac[8 + 13] = static_cast<char>((flac[8 + 13] & 0xF0) | 0x4);
    flac.replace(8 + 14, 4, std::string(4, '\0'));
    folder.write("huge.flac", flac);
    const struct {
        const char* name;
        std::optional<double> seconds;
        const char* why;  // "": converted
    } rows[] = {
        {"slow.wav", std::nullopt, "1 Hz: the players take 8000 to 192000 Hz"},
        {"huge.flac", std::nullopt, "the desktop's event sounds refuse a WAV of 64 MiB or more; --seconds shortens it"},
        {"huge.flac", 1.0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sound::Settings settings;
        settings.seconds = row.seconds;
        sound::ConversionResult result;
        const sound::Problem problem = convert(row.name, settings, result);
        if (*row.why == '\0') {
            EXPECT_FALSE(problem.failed()) << problem.why;
            EXPECT_EQ(result.frames, 44100U);
            continue;
        }
        EXPECT_NE(problem.why.find(row.why), std::string::npos) << problem.why;
        EXPECT_EQ(folder.read("copy.wav"), "");
    }    // Three hundred channels are mixed down to two, not refused.
    if (sound::canResample()) {
        sound::ConversionResult result;
        const sound::Problem problem = convert("many.wav", sound::Settings{}, result);
        EXPECT_FALSE(problem.failed()) << problem.why;
        EXPECT_EQ(result.channels, 2U);
    }
}

// A failure met reading the source or writing the copy is the system's,
// and says which.
TEST_F(Conversion, AFailureSaysWhetherItWasMetReadingOrWriting)
{
    ASSERT_TRUE(sox("-n -r 44100 -c 2 song.flac synth 5 sine 440 gain -6"));
    const struct {
        // The last number is the system error expected in code: 5 is EIO and 28 is ENOSPC on
        // Linux.
        const char* fault;
        int code;
        bool writing;
    } rows[] = {{"read:6:5", EIO, false}, {"write:4:28", ENOSPC, true}, {"seek:3:5", EIO, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        sound::Settings settings;
        settings.level = sound::canMeasureLoudness();
        // Both files are opened before the fault is set, so it is left for the conversion to meet.
        const platform::File source = openToRead("song.flac");
        const platform::File target = openToWrite("copy.wav");
        setEnvironment("ROTATION_TEST_FAULT", row.fault);
        testhooks::resetTestHooks();
        sound::ConversionResult result;
        const sound::Problem problem = sound::convert(source, target, settings, {}, result);
        // Cleared before the next row opens its files.
        setEnvironment("ROTATION_TEST_FAULT", nullptr);
        EXPECT_EQ(problem.system.systemCode, row.code);
        EXPECT_EQ(problem.writing, row.writing);
    }
}

}  // namespace
