#include "sound/conversion_spans.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/companion_platform.h"
#include "sound/loudness.h"
#include "sound/reshape.h"
#include "sound/worker_pool.h"

namespace sound {

namespace {

// A span is this many of the loudness reading's steps (4.8 s at any
// rate): long enough that a decoder's opening and its lead-in cost little
// beside it, short enough that one song gives every core several.
constexpr std::uint64_t stepsPerSpan = 48;
// The last bytes of each span's samples as decoded, kept in memory: the
// next span's samples, moved to their place once the header's length is
// known, may cover them before they are read back. More than the header
// can shrink by.
constexpr std::size_t keptTailBytes = 64;
constexpr std::size_t bytesPerSample = 2;
// Frames a worker reads and writes at a time: fewer than a single pass
// takes, as there are many workers.
constexpr std::size_t spanBlockFrames = 4096;
// The memory a worker's decoder needs: libsndfile takes a FLAC frame's
// buffers (256 KiB a channel) at the first decode without checking that it
// got them, so the room, with a margin, is asked for first.
constexpr std::size_t decoderBytes = 256U << 10U;
constexpr std::size_t decoderBytesPerChannel = 256U << 10U;
constexpr std::size_t roomMargin = 1U << 20U;
// What the workers of one copy may hold at once, of the 16 MiB a
// conversion may take (the program and its libraries hold some 6).
constexpr std::uint64_t workersBytes = 10U << 20U;

std::uint64_t spanFrames(std::uint32_t rate)
{
    return stepsPerSpan * LoudnessMeter::stepFrames(rate);
}

// What one worker holds for the spans it takes in turn.
struct Worker {
    std::optional<Decoder> decoder;  // of the span it reads
    std::vector<float> buffer;
    std::vector<std::int16_t> samples;
};

// One span of the copy and what its workers found.
struct Span {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    Problem problem;
    LoudnessMeter meter;
    // Its samples lie in the copy as decoded (16-bit exactly), for the
    // gain to be applied to them in place.
    bool asDecoded = false;
    std::string tail;  // their last keptTailBytes bytes
};

Problem writeFailure(const Status& status)
{
    Problem problem;
    problem.system = status;
    problem.writing = true;
    return problem;
}

// What every span's work shares.
class SpanWork {
public:
    /// The work of `spans` of the copy `facts` ask for, or of their
    /// reading alone (`measureOnly`).
    SpanWork(const CopyFacts& facts, std::vector<Span>& spans, bool measureOnly = false)
        : facts_(facts), spans_(spans), channels_(facts.decoder.info().channels), measureOnly_(measureOnly)
    {
    }

    /// Decodes span `index`: measured when the gain is not yet known, and
    /// written at `dataAt` with `gain` (its samples as decoded, when
    /// `asDecoded`, the gain to come).
    void first(Worker& worker, std::size_t index, std::uint64_t dataAt, float gain, bool measuring, bool asDecoded)
    {
        Span& span = spans_[index];
        span.asDecoded = asDecoded;
        span.problem = guarded(worker, [&] { return decode(worker, span, dataAt, gain, measuring, true); });
    }

    /// Writes span `index` at `dataAt` with `gain`: its samples read back
    /// from `decodedAt`, where the first pass left them as decoded, or
    /// else decoded again.
    void second(Worker& worker, std::size_t index, std::uint64_t decodedAt, std::uint64_t dataAt, float gain)
    {
        Span& span = spans_[index];
        span.problem = guarded(worker, [&] {
            return span.asDecoded ? regain(worker, span, decodedAt, dataAt, gain)
                                  : decode(worker, span, dataAt, gain, false, false);
        });
    }

private:
    template <typename Work>
    Problem guarded(Worker& worker, Work work)
    {
        if (stop_.load()) {
            return {};  // another span failed: the copy is given up
        }
        Problem problem;
        try {
            if (worker.buffer.empty()) {
                worker.buffer.resize(spanBlockFrames * channels_);
                worker.samples.resize(spanBlockFrames * channels_);
            }
            problem = work();
        } catch (const std::bad_alloc&) {
            problem = reason(std::string{notEnoughMemory});
        }
        if (problem.failed()) {
            stop_.store(true);
        }
        return problem;
    }

    // Fades the `got` frames from `at` as the cut asks.
    void fade(float* samples, std::size_t got, std::uint64_t at) const
    {
        if (!facts_.cut.shortened) {
            return;
        }
        for (std::size_t frame = 0; frame < got; ++frame) {
            const float gain = fadeGain(facts_.cut, at + frame);
            if (gain != 1.0F) {
                for (std::uint32_t channel = 0; channel < channels_; ++channel) {
                    samples[frame * channels_ + channel] *= gain;
                }
            }
        }
    }

    // Opens a decoder for a span, first making sure of the room that
    // libsndfile takes unchecked at its first decode. A span's decoder is
    // its own (and so are its reads, whichever worker takes it).
    Problem openDecoder(Worker& worker) const
    {
        if (void* room = ::operator new(decoderBytes + decoderBytesPerChannel * channels_ + roomMargin,
                                        std::nothrow);
            room != nullptr) {
            ::operator delete(room);
        } else {
            return reason(std::string{notEnoughMemory});
        }
        worker.decoder.reset();
        Decoder opened;
        if (Problem problem = facts_.decoder.another(opened); problem.failed()) {
            return problem;
        }
        worker.decoder = std::move(opened);
        return {};
    }

    // Reads exactly `want` frames (fewer only at a failure).
    Problem readFrames(Decoder& decoder, float* buffer, std::size_t want, std::uint64_t at)
    {
        std::size_t got = 0;
        if (Problem problem = decoder.read(buffer, want, got); problem.failed()) {
            return problem;
        }
        if (got != want) {
            return reason("libsndfile decodes " + std::to_string(at + got) + " of the " +
                          std::to_string(*facts_.cut.frames) + " frames it declares");
        }
        return {};
    }

    Problem write(const std::int16_t* samples, std::size_t frames, std::uint64_t offset)
    {
        if (const Status status = platform::writeAllAt(facts_.target, offset, reinterpret_cast<const char*>(samples),
                                                       frames * channels_ * bytesPerSample);
            status.failed()) {
            return writeFailure(status);
        }
        return {};
    }

    static void keepTail(std::string& tail, const std::int16_t* samples, std::size_t count)
    {
        const auto* bytes = reinterpret_cast<const char*>(samples);
        const std::size_t size = count * bytesPerSample;
        tail.append(bytes + (size > keptTailBytes ? size - keptTailBytes : 0), bytes + size);
        if (tail.size() > keptTailBytes) {
            tail.erase(0, tail.size() - keptTailBytes);
        }
    }

    Problem decode(Worker& worker, Span& span, std::uint64_t dataAt, float gain, bool measuring, bool firstPass)
    {
        if (Problem problem = openDecoder(worker); problem.failed()) {
            return problem;
        }
        Decoder& decoder = *worker.decoder;
        const StreamInfo& info = decoder.info();
        std::vector<float>& buffer = worker.buffer;
        std::vector<std::int16_t>& samples = worker.samples;
        std::uint64_t at = span.begin;
        if (measuring) {
            if (Problem problem = LoudnessMeter::start(channels_, info.rate, span.meter); problem.failed()) {
                return problem;
            }
            // The blocks that end in this span start in the one before.
            at = span.begin > 0 ? span.begin - LoudnessMeter::leadInFrames(info.rate) : 0;
        }
        if (at > 0) {
            if (Problem problem = decoder.seek(at); problem.failed()) {
                return problem;
            }
        }
        for (; at < span.begin;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(spanBlockFrames, span.begin - at));
            if (Problem problem = readFrames(decoder, buffer.data(), want, at); problem.failed()) {
                return problem;
            }
            fade(buffer.data(), want, at);
            if (Problem problem = span.meter.addLeadIn(buffer.data(), want); problem.failed()) {
                return problem;
            }
            at += want;
        }
        // Nothing of the samples changes: they go across as they are.
        const bool across = info.sixteenBits && !facts_.cut.shortened && !facts_.settings.level && !measureOnly_;
        // The last span ends where the decode does, as an unbroken one: an
        // MP3's length is its frames', less what the decoder trims.
        const bool last = span.end == *facts_.cut.frames;
        for (; at < span.end;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(spanBlockFrames, span.end - at));
            const std::uint64_t offset = dataAt + at * channels_ * bytesPerSample;
            std::size_t got = 0;
            if (Problem problem = across ? decoder.read(samples.data(), want, got)
                                         : decoder.read(buffer.data(), want, got);
                problem.failed()) {
                return problem;
            }
            if (got < want && !last) {
                // The decoder's own words for a sound cut short, where it
                // has them.
                std::size_t more = 0;
                if (Problem problem = decoder.read(buffer.data(), 1, more); problem.failed()) {
                    return problem;
                }
                return reason("libsndfile decodes " + std::to_string(at + got) + " of the " +
                              std::to_string(*facts_.cut.frames) + " frames it declares");
            }
            if (got == 0) {
                span.end = at;
                break;
            }
            if (!across) {
                const std::size_t count = got * channels_;
                if (firstPass && span.asDecoded) {
                    // Held as 16-bit samples only where they read back as
                    // the very floats decoded.
                    for (std::size_t i = 0; i < count && span.asDecoded; ++i) {
                        samples[i] = toSample(buffer[i]);
                        span.asDecoded = static_cast<float>(samples[i]) * (1.0F / 32768.0F) == buffer[i];
                    }
                }
                fade(buffer.data(), got, at);
                if (measuring) {
                    if (Problem problem = span.meter.add(buffer.data(), got); problem.failed()) {
                        return problem;
                    }
                }
                if (measureOnly_) {
                    at += got;
                    continue;
                }
                if (!firstPass || !facts_.settings.level || facts_.measured) {
                    std::transform(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count),
                                   samples.begin(), [gain](float value) { return toSample(value * gain); });
                } else if (!span.asDecoded) {
                    at += got;
                    continue;  // decoded again once the gain is known
                }
            }
            if (Problem problem = write(samples.data(), got, offset); problem.failed()) {
                return problem;
            }
            if (firstPass && span.asDecoded) {
                keepTail(span.tail, samples.data(), got * channels_);
            }
            at += got;
        }
        return measuring ? span.meter.park() : Problem{};
    }

    // The span's samples as decoded, read back from `decodedAt`, written
    // at `dataAt` with the fade and the gain, as an unbroken decode makes
    // them of the very same floats.
    Problem regain(Worker& worker, Span& span, std::uint64_t decodedAt, std::uint64_t dataAt, float gain)
    {
        std::vector<std::int16_t>& samples = worker.samples;
        std::vector<float>& buffer = worker.buffer;
        const std::uint64_t frameBytes = std::uint64_t{channels_} * bytesPerSample;
        const std::uint64_t spanBytes = (span.end - span.begin) * frameBytes;
        const std::uint64_t tailFrom = spanBytes - span.tail.size();
        for (std::uint64_t at = span.begin; at < span.end;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(spanBlockFrames, span.end - at));
            const std::uint64_t from = (at - span.begin) * frameBytes;
            const std::size_t bytes = want * channels_ * bytesPerSample;
            auto* into = reinterpret_cast<unsigned char*>(samples.data());
            std::size_t got = 0;
            if (const Status status =
                    platform::readBlockAt(facts_.target, decodedAt + at * frameBytes, into, bytes, got);
                status.failed()) {
                return writeFailure(status);
            }
            if (got != bytes) {
                return reason("the copy is shorter than what was written to it");
            }
            // What the next span may have covered meanwhile is in memory.
            if (from + bytes > tailFrom) {
                const std::uint64_t start = std::max(from, tailFrom);
                std::copy(span.tail.begin() + static_cast<std::ptrdiff_t>(start - tailFrom),
                          span.tail.begin() + static_cast<std::ptrdiff_t>(from + bytes - tailFrom),
                          reinterpret_cast<char*>(into) + (start - from));
            }
            const std::size_t count = want * channels_;
            for (std::size_t i = 0; i < count; ++i) {
                buffer[i] = static_cast<float>(samples[i]) * (1.0F / 32768.0F);
            }
            fade(buffer.data(), want, at);
            std::transform(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count), samples.begin(),
                           [gain](float value) { return toSample(value * gain); });
            if (Problem problem = write(samples.data(), want, dataAt + at * frameBytes); problem.failed()) {
                return problem;
            }
            at += want;
        }
        return {};
    }

    const CopyFacts& facts_;
    std::vector<Span>& spans_;
    std::uint32_t channels_;
    bool measureOnly_;
    std::atomic<bool> stop_{false};
};

// The spans of a sound of `frames` at `rate`: a last piece shorter than a
// span goes with the one before.
std::vector<Span> spansOf(std::uint64_t frames, std::uint32_t rate)
{
    std::vector<Span> spans;
    for (std::uint64_t begin = 0; begin < frames; begin += spanFrames(rate)) {
        Span span;
        span.begin = begin;
        span.end = frames - begin < 2 * spanFrames(rate) ? frames : begin + spanFrames(rate);
        spans.push_back(std::move(span));
        if (spans.back().end == frames) {
            break;
        }
    }
    return spans;
}

// The loudness of the spans' frames, each span measured.
Problem combine(std::vector<Span>& spans, std::uint64_t frames, std::uint32_t rate, Loudness& loudness)
{
    std::vector<LoudnessMeter> meters;
    meters.reserve(spans.size());
    std::transform(spans.begin(), spans.end(), std::back_inserter(meters),
                   [](Span& span) { return std::move(span.meter); });
    if (Problem problem = LoudnessMeter::combined(meters, loudness.integrated, loudness.truePeak);
        problem.failed()) {
        return problem;
    }
    loudness.seconds = static_cast<double>(frames) / rate;
    return {};
}

// The first problem of the spans, in their order: the same whatever the
// number of workers.
Problem firstProblem(const std::vector<Span>& spans)
{
    const auto failed = std::find_if(spans.begin(), spans.end(), [](const Span& span) { return span.problem.failed(); });
    return failed == spans.end() ? Problem{} : failed->problem;
}

// Runs `work(worker, i)` for every span on `workers` threads, each
// worker taking the next span left until none is.
template <typename Work>
void eachSpan(std::size_t count, std::size_t workers, Work work)
{
    // No more workers than the room left holds, each a thread's stack and
    // a decoder: where memory is short, fewer take more spans each.
    constexpr std::size_t eachWorker = (8U << 20U) + decoderBytes + roomMargin;
    workers = std::min(count, workers);
    while (workers > 1) {
        if (void* room = ::operator new(workers * eachWorker, std::nothrow); room != nullptr) {
            ::operator delete(room);
            break;
        }
        workers /= 2;
    }
    std::atomic<std::size_t> next{0};
    workers::runInOrder(
        workers, workers,
        [&](std::size_t) {
            Worker worker;
            for (std::size_t index = next.fetch_add(1); index < count; index = next.fetch_add(1)) {
                work(worker, index);
            }
        },
        [](std::size_t) {});
}

// The workers whose blocks, decoders and (`measuring`) readings of
// `channels` at `rate` fit in workersBytes, at most `workers`.
std::size_t workersWithin(std::size_t workers, std::uint32_t channels, std::uint32_t rate, bool measuring)
{
    std::uint64_t each = decoderBytes + std::uint64_t{decoderBytesPerChannel} * channels +
                         std::uint64_t{spanBlockFrames} * channels * (sizeof(float) + sizeof(std::int16_t));
    if (measuring) {
        // The library's ring of a block's filtered frames (doubles) and its
        // true peak's buffers of a block, in and four times over (floats).
        each += LoudnessMeter::leadInFrames(rate) * channels * (sizeof(double) + 5 * sizeof(float));
    }
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(workersBytes / each, 1, workers));
}

}  // namespace

bool readOnSpans(const Decoder& decoder, const Cut& cut)
{
    const StreamInfo& info = decoder.info();
    return decoder.seekable() && cut.frames && reshapedChannels(info.channels) == info.channels &&
           reshapedRate(info.rate) == info.rate && *cut.frames >= 2 * spanFrames(info.rate);
}

bool madeOnSpans(const CopyFacts& facts)
{
    return readOnSpans(facts.decoder, facts.cut) && (!facts.settings.level || canMeasureLoudness());
}

Problem measureOnSpans(Decoder& decoder, const Cut& cut, std::size_t workers, Loudness& loudness)
{
    const StreamInfo& info = decoder.info();
    std::vector<Span> spans = spansOf(*cut.frames, info.rate);
    // Nothing is written: the facts of a copy stand in.
    const platform::File none;
    Settings settings;
    settings.level = true;
    ConversionMark mark;
    const std::optional<Loudness> unknown;
    const CopyFacts facts{decoder, cut, none, settings, mark, unknown};
    SpanWork work{facts, spans, true};
    eachSpan(spans.size(), workersWithin(workers, info.channels, info.rate, true),
             [&](Worker& worker, std::size_t index) { work.first(worker, index, 0, 1.0F, true, false); });
    if (Problem problem = firstProblem(spans); problem.failed()) {
        return problem;
    }
    return combine(spans, spans.back().end, info.rate, loudness);
}

Problem writeOnSpans(const CopyFacts& facts, std::size_t workers, ConversionResult& result)
{
    const StreamInfo& info = facts.decoder.info();
    std::uint64_t frames = *facts.cut.frames;
    const std::uint64_t frameBytes = std::uint64_t{info.channels} * bytesPerSample;
    result.channels = info.channels;
    result.rate = info.rate;
    result.shortened = facts.cut.shortened;
    result.frames = frames;
    std::vector<Span> spans = spansOf(frames, info.rate);
    SpanWork work{facts, spans};
    const bool measuring = facts.settings.level && !facts.measured;
    if (facts.measured) {
        result.before = *facts.measured;
        result.gain = levelGain(*facts.measured);
    }
    const auto knownGain = static_cast<float>(std::pow(10.0, result.gain / 20));
    // Until the loudness is known, so is not the header's length: the
    // samples as decoded go after the longest it may take.
    const std::uint64_t decodedAt = wavHeaderBytes(info.channels, longestStrings(facts.mark));
    if (facts.measured) {
        if (std::isfinite(facts.measured->integrated) && facts.measured->seconds >= shortestReading) {
            facts.mark.loudness = facts.measured->integrated + result.gain;
        }
        if (std::isfinite(facts.measured->truePeak)) {
            facts.mark.truePeak = facts.measured->truePeak + result.gain;
        }
    }
    std::uint64_t dataAt = measuring ? decodedAt : wavHeaderBytes(info.channels, markStrings(facts.mark));
    eachSpan(spans.size(), workersWithin(workers, info.channels, info.rate, measuring),
             [&](Worker& worker, std::size_t index) {
                 work.first(worker, index, dataAt, knownGain, measuring, measuring);
             });
    if (Problem problem = firstProblem(spans); problem.failed()) {
        return problem;
    }
    frames = spans.back().end;
    result.frames = frames;
    if (measuring) {
        Loudness loudness;
        if (Problem problem = combine(spans, frames, info.rate, loudness); problem.failed()) {
            return problem;
        }
        result.before = loudness;
        result.gain = levelGain(loudness);
        if (std::isfinite(loudness.integrated) && loudness.seconds >= shortestReading) {
            facts.mark.loudness = loudness.integrated + result.gain;
        }
        if (std::isfinite(loudness.truePeak)) {
            facts.mark.truePeak = loudness.truePeak + result.gain;
        }
        dataAt = wavHeaderBytes(info.channels, markStrings(facts.mark));
        if (dataAt > decodedAt || decodedAt - dataAt > keptTailBytes) {
            return reason("the copy's header is longer than its room");
        }
        const auto gain = static_cast<float>(std::pow(10.0, result.gain / 20));
        eachSpan(spans.size(), workersWithin(workers, info.channels, info.rate, false),
                 [&](Worker& worker, std::size_t index) { work.second(worker, index, decodedAt, dataAt, gain); });
        if (Problem problem = firstProblem(spans); problem.failed()) {
            return problem;
        }
    }
    std::string header;
    if (Problem problem = WavWriter::header(info.channels, info.rate, markStrings(facts.mark), frames, header);
        problem.failed()) {
        return problem;
    }
    if (header.size() != dataAt) {
        return reason("the copy's header is not of the length its samples were placed after");
    }
    result.size = dataAt + frames * frameBytes;
    if (measuring && dataAt < decodedAt) {
        if (const Status status = platform::cutFile(facts.target, result.size); status.failed()) {
            return writeFailure(status);
        }
    }
    if (const Status status = platform::writeAllAt(facts.target, 0, header.data(), header.size()); status.failed()) {
        return writeFailure(status);
    }
    return {};
}

}  // namespace sound
