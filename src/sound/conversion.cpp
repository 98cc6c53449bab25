#include "sound/conversion.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sound/conversion_spans.h"
#include "sound/loudness.h"
#include "sound/reshape.h"
#include "sound/sound_format.h"
#include "sound/worker_pool.h"

namespace sound {

namespace {

// A copy of no frames would play nothing: no player plays its header.
constexpr std::string_view holdsNothing = "it holds no sound to play (no whole frame)";
constexpr double longFade = 0.5;     // seconds of fade for a cut of 5 seconds or more
constexpr double shortCut = 5.0;     // under it, the fade is a tenth of the cut
// Frames read and written at a time (blockFrames) are many enough that the
// system calls cost little, few enough that eight channels of them stay
// well under a megabyte.
static_assert(shortestHeardFrames(highestRate) <= blockFrames, "a short sound and the silence before it fit in a block");
// A leveled cut of at most this many bytes of samples is held while it is
// measured and then written from memory: decoded once, not twice. A
// login's 8 seconds of 48 kHz stereo take 3 MiB; a whole song is read
// twice instead, in blocks.
constexpr std::uint64_t mostHeldCutBytes = 4ULL * 1024 * 1024;

// Reads the cut's frames in blocks, the fade applied.
class KeptFrames {
public:
    // Keeps references, so the decoder, the cut and the buffer must outlive it. The buffer must
    // hold blockFrames frames of all channels, and its owner reads each block from it before
    // asking for the next.
    KeptFrames(Decoder& decoder, const Cut& cut, std::vector<float>& buffer)
        : decoder_(decoder), cut_(cut), buffer_(buffer), channels_(decoder.info().channels)
    {
    }

    /// The next block into the buffer; `got` is 0 at the end of the cut.
    Problem next(std::size_t& got)
    {
        got = 0;
        std::size_t want = blockFrames;
        if (cut_.frames) {
            // The last block is trimmed to the cut: with 20000 frames to keep, the first call asks
            // for 16384 and the second for 3616. With no frame count, the decoder's own end stops
            // the reading.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *cut_.frames - position_));
            if (want == 0) {
                return {};
            }
        }
        if (Problem problem = decoder_.read(buffer_.data(), want, got); problem.failed()) {
            return problem;
        }
        if (cut_.shortened) {
            for (std::size_t frame = 0; frame < got; ++frame) {
                // The fade depends on the frame's place in the whole cut, not in the block, so
                // position_ must not move on until the block is done.
                const float gain = fadeGain(cut_, position_ + frame);
                if (gain != 1.0F) {
                    for (std::uint32_t channel = 0; channel < channels_; ++channel) {
                        buffer_[frame * channels_ + channel] *= gain;
                    }
                }
            }
        }
        position_ += got;
        return {};
    }

    /// Back to the start, for the second pass.
    Problem rewind()
    {
        // Both must go back together: the position drives the fade and the end of the cut, the
        // decoder supplies the samples.
        position_ = 0;
        return decoder_.rewind();
    }

    [[nodiscard]] std::uint64_t position() const { return position_; }
    [[nodiscard]] const float* buffer() const { return buffer_.data(); }

private:
    Decoder& decoder_;
    const Cut& cut_;
    std::vector<float>& buffer_;
    std::uint32_t channels_;
    std::uint64_t position_ = 0;
};

// Refuses what no player takes: the copy would play nowhere.
Problem checkPlayable(StreamInfo info)
{
    // libsamplerate changes a rate by at most 256 times.
    if (info.rate > 0 && (reshapedRate(info.rate) / info.rate >= 256 || info.rate / reshapedRate(info.rate) >= 256)) {
        return reason(std::to_string(info.rate) + " Hz: the players take " + std::to_string(lowestRate) + " to " +
                      std::to_string(highestRate) + " Hz, and no copy is resampled by 256 times or more");
    }
    // What the reshaping stage makes of it is what the copy holds.
    info.channels = reshapedChannels(info.channels);
    info.rate = reshapedRate(info.rate);
    if (info.channels == 0 || info.channels > mostCopyChannels) {
        return reason(std::to_string(info.channels) + " channels: the players take 1 to " +
                       std::to_string(mostCopyChannels));
    }
    if (info.rate < lowestRate || info.rate > highestRate) {
        return reason(std::to_string(info.rate) + " Hz: the players take " + std::to_string(lowestRate) +
                       " to " + std::to_string(highestRate) + " Hz");
    }
    return {};
}

// Writes a copy's frames. A sound shorter than is heard at login is led by
// silence up to the shortest that is: a player loses the first moments of
// a stream, and with them all of a sound that starts there (250 frames
// followed by silence were never heard; led by it, every time).
class CopyWriter {
public:
    CopyWriter(WavWriter& writer, const StreamInfo& info)
        : writer_(writer), channels_(info.channels), shortest_(shortestHeardFrames(info.rate))
    {
    }

    /// Takes `frames` interleaved frames; the first are held until the
    /// sound is known to be long enough to be heard.
    [[nodiscard]] Problem write(const std::int16_t* samples, std::size_t frames)
    {
        written_ += frames;
        if (heldBack_) {
            held_.insert(held_.end(), samples, samples + frames * channels_);
            if (held_.size() < shortest_ * channels_) {
                return {};
            }
            heldBack_ = false;
            const std::vector<std::int16_t> first = std::move(held_);
            return writer_.write(first.data(), first.size() / channels_);
        }
        return writer_.write(samples, frames);
    }

    /// Ends the copy, a short one led by its silence; `result.frames` is
    /// what the copy holds.
    [[nodiscard]] Problem finish(ConversionResult& result)
    {
        if (written_ == 0) {
            return reason(std::string{holdsNothing});
        }
        if (heldBack_) {
            std::vector<std::int16_t> lead((shortest_ - written_) * channels_, std::int16_t{0});
            lead.insert(lead.end(), held_.begin(), held_.end());
            if (Problem problem = writer_.write(lead.data(), shortest_); problem.failed()) {
                return problem;
            }
            written_ = shortest_;
        }
        result.frames = written_;
        return writer_.finish(result.size);
    }

private:
    WavWriter& writer_;
    std::uint32_t channels_;
    std::uint64_t shortest_;
    std::uint64_t written_ = 0;
    bool heldBack_ = true;
    std::vector<std::int16_t> held_;
};

// Hands each block of the cut, by its frame count, to `use`, until the cut
// ends or either fails.
template <typename Use>
Problem eachBlock(KeptFrames& frames, Use use)
{
    for (;;) {
        std::size_t got = 0;
        if (Problem problem = frames.next(got); problem.failed()) {
            return problem;
        }
        // An empty block means the end, so `use` is never called with 0 frames.
        if (got == 0) {
            return {};
        }
        if (Problem problem = use(got); problem.failed()) {
            return problem;
        }
    }
}

// The loudness of the cut, read in one pass; its samples, faded, kept in
// `held` when it is given.
Problem measureCut(KeptFrames& frames, const StreamInfo& info, Loudness& loudness,
                   std::vector<float>* held = nullptr)
{
    LoudnessMeter meter;
    if (Problem problem = LoudnessMeter::start(info.channels, info.rate, meter); problem.failed()) {
        return problem;
    }
    if (Problem problem = eachBlock(frames,
                                    [&](std::size_t got) {
                                        if (held != nullptr) {
                                            held->insert(held->end(), frames.buffer(),
                                                         frames.buffer() + got * info.channels);
                                        }
                                        return meter.add(frames.buffer(), got);
                                    });
        problem.failed()) {
        return problem;
    }
    loudness.seconds = static_cast<double>(frames.position()) / info.rate;
    return meter.result(loudness.integrated, loudness.truePeak);
}

// The frames a copy holds of `frames` at `rate`, resampled (a few more
// than the ratio makes, for the resampler's rounding).
std::optional<std::uint64_t> reshapedFrames(std::optional<std::uint64_t> frames, std::uint32_t rate)
{
    const std::uint32_t to = reshapedRate(rate);
    if (!frames || to == rate) {
        return frames;
    }
    return *frames / rate * to + (*frames % rate) * to / rate + 2;
}

// Rounds down: 4838400000 bytes, seven hours of stereo at 48000 Hz, give "4614 MiB".
std::string megabytes(std::uint64_t bytes)
{
    return std::to_string(bytes / (1024ULL * 1024)) + " MiB";
}

// Copies written now in this process: a long sound's spans take the
// cores that the others leave.
std::atomic<std::size_t> copiesUnderway{0};

// Counts a copy while it is written.
class Underway {
public:
    Underway() { copiesUnderway.fetch_add(1); }
    ~Underway() { copiesUnderway.fetch_sub(1); }
    Underway(const Underway&) = delete;
    Underway& operator=(const Underway&) = delete;
};

// The workers for a copy's spans: the cores shared among the copies
// written at once.
std::size_t shareOfWorkers()
{
    const std::size_t underway = std::max<std::size_t>(1, copiesUnderway.load());
    return std::max<std::size_t>(1, workers::countFor(std::numeric_limits<std::size_t>::max()) / underway);
}

// `spanWorkers`: as Converter::useSpanWorkers has it, if it does.
Problem convertOpened(const CopyFacts& facts, std::optional<std::size_t> spanWorkers, ConversionResult& result)
{
    Decoder& decoder = facts.decoder;
    const Cut& cut = facts.cut;
    const Settings& settings = facts.settings;
    ConversionMark& mark = facts.mark;
    const std::optional<Loudness>& measured = facts.measured;
    if ((!spanWorkers || *spanWorkers > 0) && madeOnSpans(facts)) {
        const ConversionMark unfilled = mark;
        const Underway counted;
        Problem problem = writeOnSpans(facts, spanWorkers ? *spanWorkers : shareOfWorkers(), result);
        if (!wantsMemory(problem)) {
            return problem;
        }
        // Made again in one pass, over what the spans wrote.
        mark = unfilled;
        result = ConversionResult{};
        if (const Status status = platform::cutFile(facts.target, 0); status.failed()) {
            Problem failed;
            failed.system = status;
            failed.writing = true;
            return failed;
        }
    }
    const StreamInfo& source = decoder.info();
    StreamInfo info = source;
    info.channels = reshapedChannels(source.channels);
    info.rate = reshapedRate(source.rate);
    const bool reshaping = info.channels != source.channels || info.rate != source.rate;
    std::optional<Reshaper> reshaper;
    if (reshaping) {
        reshaper.emplace();
        if (Problem problem = Reshaper::open(source.channels, source.rate, *reshaper); problem.failed()) {
            return problem;
        }
    }
    result.channels = info.channels;
    result.rate = info.rate;
    result.shortened = cut.shortened;
    std::vector<float> buffer(blockFrames * source.channels);
    std::vector<std::int16_t> samples(blockFrames * std::max(info.channels, source.channels));
    KeptFrames frames{decoder, cut, buffer};
    // A short cut (a login's seconds of a song) is held while measured.
    std::vector<float> held;
    const bool holdCut = settings.level && !measured && !reshaping && cut.frames &&
                         *cut.frames <= mostHeldCutBytes / (sizeof(float) * info.channels);
    if (holdCut) {
        held.reserve(static_cast<std::size_t>(*cut.frames) * info.channels);
    }
    if (settings.level) {
        if (!canMeasureLoudness()) {
            return reason("this build levels nothing (it is built without libebur128)");
        }
        Loudness loudness;
        if (measured) {
            loudness = *measured;
        } else {
            if (Problem problem = measureCut(frames, source, loudness, holdCut ? &held : nullptr);
                problem.failed()) {
                return problem;
            }
            if (!holdCut) {
                if (Problem problem = frames.rewind(); problem.failed()) {
                    return problem;
                }
            }
        }
        result.before = loudness;
        result.gain = levelGain(loudness);
        if (std::isfinite(loudness.integrated) && loudness.seconds >= shortestReading) {
            mark.loudness = loudness.integrated + result.gain;
        }
        if (std::isfinite(loudness.truePeak)) {
            mark.truePeak = loudness.truePeak + result.gain;
        }
    }
    const auto gain = static_cast<float>(std::pow(10.0, result.gain / 20));
    WavWriter writer;
    if (Problem problem = WavWriter::open(facts.target, info.channels, info.rate, markStrings(mark), writer);
        problem.failed()) {
        return problem;
    }
    CopyWriter copy{writer, info};
    if (info.sixteenBits && !cut.shortened && !settings.level && !reshaping) {
        // Nothing to change of the samples: they go across as they are.
        for (;;) {
            std::size_t got = 0;
            if (Problem problem = decoder.read(samples.data(), blockFrames, got); problem.failed()) {
                return problem;
            }
            if (got == 0) {
                break;
            }
            if (Problem problem = copy.write(samples.data(), got); problem.failed()) {
                return problem;
            }
            result.frames += got;
        }
        return copy.finish(result);
    }
    if (holdCut) {
        const std::size_t heldFrames = held.size() / info.channels;
        for (std::size_t at = 0; at < heldFrames; at += blockFrames) {
            const std::size_t got = std::min(blockFrames, heldFrames - at);
            const float* from = held.data() + at * info.channels;
            for (std::size_t i = 0; i < got * info.channels; ++i) {
                samples[i] = toSample(from[i] * gain);
            }
            if (Problem problem = copy.write(samples.data(), got); problem.failed()) {
                return problem;
            }
        }
        result.frames = heldFrames;
        return copy.finish(result);
    }
    if (reshaping) {
        // Each block through the stage, which holds back what its filter
        // still needs; the end lets it go.
        std::vector<float> reshaped;
        std::vector<std::int16_t> out;
        const auto put = [&](std::size_t got, bool last) -> Problem {
            for (std::size_t i = 0; i < got * source.channels; ++i) {
                buffer[i] *= gain;
            }
            reshaped.clear();
            if (Problem problem = reshaper->process(buffer.data(), got, last, reshaped); problem.failed()) {
                return problem;
            }
            out.resize(reshaped.size());
            std::transform(reshaped.begin(), reshaped.end(), out.begin(), toSample);
            const std::size_t made = out.size() / info.channels;
            result.frames += made;
            return made > 0 ? copy.write(out.data(), made) : Problem{};
        };
        if (Problem problem = eachBlock(frames, [&](std::size_t got) { return put(got, false); });
            problem.failed()) {
            return problem;
        }
        if (Problem problem = put(0, true); problem.failed()) {
            return problem;
        }
        return copy.finish(result);
    }
    if (Problem problem = eachBlock(frames,
                                    [&](std::size_t got) {
                                        for (std::size_t i = 0; i < got * info.channels; ++i) {
                                            samples[i] = toSample(buffer[i] * gain);
                                        }
                                        return copy.write(samples.data(), got);
                                    });
        problem.failed()) {
        return problem;
    }
    result.frames = frames.position();
    return copy.finish(result);
}

}  // namespace

// The mark's strings as the copy's header will hold them at most: the
// loudness it will state takes a few bytes more.
InfoStrings longestStrings(const ConversionMark& mark)
{
    // Size checks happen before the loudness is known, so the header is budgeted with wide values
    // in its place.
    InfoStrings strings = markStrings(mark);
    strings.comment += " loudness=-100.0 true-peak=-100.0";
    return strings;
}

// Rounded to the nearest (ties to even) by adding and taking away
// 1.5 * 2^23, which leaves a float of this size no fraction bits and costs
// no library call per sample.
std::int16_t toSample(float value)
{
    // A NaN would pass through the clamp, and converting it to an integer is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    constexpr float shifter = 12582912.0F;
    // The positive side has one step less: 1.0 scales to 32768 and is held at 32767, while -1.0
    // gives -32768. The clamp also keeps the value small enough for the shifter to work.
    const float clipped = std::clamp(value * 32768.0F, -32768.0F, 32767.0F);
    return static_cast<std::int16_t>((clipped + shifter) - shifter);
}

// A missing, zero or negative `seconds` keeps everything, as does a source no longer than the
// limit. When the source's length is unknown, the cut counts as shortened. Two seconds at 44100 Hz
// keep 88200 frames, the last 8820 of them fading.
Cut cutFor(std::optional<std::uint64_t> frames, std::uint32_t rate, std::optional<double> seconds)
{
    Cut cut;
    cut.frames = frames;
    if (!seconds || *seconds <= 0) {
        return cut;
    }
    const auto kept = static_cast<std::uint64_t>(std::llround(*seconds * rate));
    if (frames && *frames <= kept) {
        return cut;
    }
    cut.frames = kept;
    cut.shortened = true;
    const double fade = *seconds < shortCut ? *seconds / 10 : longFade;
    // Never longer than the cut itself, so that fadeGain can subtract it from the end without
    // wrapping below zero.
    cut.fadeFrames = std::min<std::uint64_t>(kept, static_cast<std::uint64_t>(std::llround(fade * rate)));
    return cut;
}

// Falls in a straight line from 1 at the fade's first frame to 0 at the cut's last. With 441000
// frames and a fade of 22050, frame 418950 gets 22049/22049 and frame 440999 gets 0.
float fadeGain(const Cut& cut, std::uint64_t index)
{
    if (!cut.shortened || !cut.frames || cut.fadeFrames == 0) {
        return 1.0F;
    }
    const std::uint64_t end = *cut.frames;
    const std::uint64_t start = end - cut.fadeFrames;
    if (index < start) {
        return 1.0F;
    }
    // A fade of one frame is answered here, as the division below would be by zero.
    if (index + 1 >= end || cut.fadeFrames == 1) {
        return 0.0F;
    }
    return static_cast<float>(end - 1 - index) / static_cast<float>(cut.fadeFrames - 1);
}

Unread unread(const Loudness& loudness)
{
    if (!std::isfinite(loudness.truePeak)) {
        return Unread::silent;
    }
    if (loudness.seconds < shortestReading) {
        return Unread::tooShort;
    }
    return std::isfinite(loudness.integrated) ? Unread::none : Unread::tooQuiet;
}

double levelGain(const Loudness& loudness)
{
    const double toCeiling = peakCeiling - loudness.truePeak;
    switch (unread(loudness)) {
    case Unread::silent: return 0;
    case Unread::tooShort: return toCeiling;
    case Unread::tooQuiet: return std::min(targetLoudness - quietestReading, toCeiling);
    case Unread::none: break;
    }
    return std::min(targetLoudness - loudness.integrated, toCeiling);
}

bool keptAsItIs(const Loudness& loudness, std::optional<std::uint64_t> frames, std::uint32_t rate,
                const Settings& settings)
{
    if (cutFor(frames, rate, settings.seconds).shortened) {
        return false;
    }
    if (!settings.level) {
        return true;
    }
    if (unread(loudness) != Unread::none) {
        return std::fabs(levelGain(loudness)) <= loudnessTolerance;  // silence: 0
    }
    return std::fabs(loudness.integrated - targetLoudness) <= loudnessTolerance;
}

Problem Converter::open(const platform::File& source, const Settings& settings, const ConversionMark& mark,
                        Converter& converter)
{
    try {
        Decoder decoder;
        if (Problem problem = Decoder::open(source, decoder); problem.failed()) {
            return problem;
        }
        const StreamInfo& stream = decoder.info();
        if (Problem problem = checkPlayable(stream); problem.failed()) {
            return problem;
        }
        const Cut cut = cutFor(stream.frames, stream.rate, settings.seconds);
        const std::uint32_t channels = reshapedChannels(stream.channels);
        const std::optional<std::uint64_t> copied = reshapedFrames(cut.frames, stream.rate);
        const ConversionMark marked =
            reshapedMark(mark, stream.channels, stream.rate, channels, reshapedRate(stream.rate));
        // Known before a byte is written: a copy too large for the player.
        if (copied && *copied > mostWavFrames(channels, longestStrings(marked))) {
            const std::uint64_t bytes = *copied * 2 * channels;
            return reason("its copy would hold " + megabytes(bytes) +
                           " of samples, and the desktop's event sounds refuse a WAV of 64 MiB or more; "
                           "--seconds shortens it");
        }
        converter.decoder_ = std::move(decoder);
        converter.settings_ = settings;
        converter.mark_ = marked;
        converter.cut_ = cut;
        return {};
    } catch (const std::bad_alloc&) {
        return reason("not enough memory");
    }
}

std::optional<std::uint64_t> Converter::copyBytes() const
{
    if (!cut_.frames) {
        return std::nullopt;
    }
    const std::uint32_t channels = reshapedChannels(decoder_.info().channels);
    const std::uint32_t rate = reshapedRate(decoder_.info().rate);
    const std::uint64_t frames =
        std::max(*reshapedFrames(cut_.frames, decoder_.info().rate), shortestHeardFrames(rate));
    return wavHeaderBytes(channels, longestStrings(mark_)) + frames * 2 * channels;
}

std::uint64_t Converter::roomToReserve(std::uint64_t sourceBytes) const
{
    // A 633-byte FLAC may declare 2^31 frames: 4 GiB taken from the disk,
    // times the workers, for a decode that breaks off at once.
    const std::uint64_t plausible =
        sourceBytes > std::numeric_limits<std::uint64_t>::max() / plausibleBytesPerSourceByte
            ? std::numeric_limits<std::uint64_t>::max()
            : sourceBytes * plausibleBytesPerSourceByte;
    return std::min(copyBytes().value_or(0), plausible);
}

Problem Converter::write(const platform::File& target, ConversionResult& result,
                         const std::optional<Loudness>& measured)
{
    result = ConversionResult{};
    try {
        ConversionMark mark = mark_;
        return convertOpened({decoder_, cut_, target, settings_, mark, measured}, spanWorkers_, result);
    } catch (const std::bad_alloc&) {
        return reason("not enough memory");
    }
}

Problem convert(const platform::File& source, const platform::File& target, const Settings& settings,
                const ConversionMark& mark, ConversionResult& result, const std::optional<Loudness>& measured)
{
    // Cleared before the open, so that a refused source does not leave an earlier result behind.
    result = ConversionResult{};
    Converter converter;
    if (Problem problem = Converter::open(source, settings, mark, converter); problem.failed()) {
        return problem;
    }
    return converter.write(target, result, measured);
}

Problem measure(const platform::File& source, const Settings& settings, Loudness& loudness,
                std::optional<std::uint64_t>& frames, std::uint32_t& rate)
{
    try {
        Decoder decoder;
        if (Problem problem = Decoder::open(source, decoder); problem.failed()) {
            return problem;
        }
        const StreamInfo& info = decoder.info();
        frames = info.frames;
        rate = info.rate;
        if (Problem problem = checkPlayable(info); problem.failed()) {
            return problem;
        }
        const Cut cut = cutFor(info.frames, info.rate, settings.seconds);
        if (readOnSpans(decoder, cut) && canMeasureLoudness()) {
            const Underway counted;
            // Where the workers find too little memory, one pass reads it.
            if (Problem problem = measureOnSpans(decoder, cut, shareOfWorkers(), loudness); !wantsMemory(problem)) {
                return problem;
            }
        }
        std::vector<float> buffer(blockFrames * info.channels);
        KeptFrames kept{decoder, cut, buffer};
        return measureCut(kept, info, loudness);
    } catch (const std::bad_alloc&) {
        return reason("not enough memory");
    }
}

}  // namespace sound
