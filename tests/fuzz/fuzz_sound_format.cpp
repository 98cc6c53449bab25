// Every reader of sound bytes over any input: the format reader (the input
// as a whole file, as the head of a longer one, and of a size not told),
// the end reader, the INFO strings, the conversion mark, the MPEG frame
// count and the plain WAV reader that converts what libsndfile refuses.
// Beyond the sanitizers, the oracles are what the companions
// rely on: a verdict told in words exactly when it is a refusal, the
// strings inside the head, and the same frame count however the stream is
// cut into blocks, a plain WAV's sound within the file and at full scale.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sound/conversion_mark.h"
#include "fuzz_support.h"
#include "sound/plain_wav.h"
#include "sound/sound_format.h"
#include "sound/vorbis_check.h"

namespace {

void checkVerdicts(const SoundFormat& format)
{
    static_cast<void>(soundFormatText(format));
    static_cast<void>(soundSeconds(format));
    static_cast<void>(libsndfileReads(format));
    static_cast<void>(playsOnEveryPlayer(format));
    for (const Player player : {Player::eventSounds, Player::playSound}) {
        const PlayProblem problem = playProblem(format, player);
        require(playProblemText(format, problem, player).empty() == (problem == PlayProblem::none),
                "a verdict's words and the verdict disagree");
    }
}

void checkStrings(std::string_view head, const SoundFormat& format)
{
    const InfoStrings strings = readInfoStrings(head, format);
    const std::size_t most = format.infoSize;
    require(strings.software.size() <= most && strings.title.size() <= most && strings.comment.size() <= most,
            "an INFO string longer than its chunk");
    const std::optional<sound::ConversionMark> mark = sound::readConversionMark(head, format, "tonlist");
    if (mark) {
        require(mark->program.substr(0, 8) == "tonlist ", "a mark of another program");
    }
    const sound::Settings settings{};
    static_cast<void>(sound::copyOrigin("a.wav", head, format, "tonlist", "a.mp3",
                                        sound::identifySource(head, head.size(), 0), settings));
}

// The input as a whole file, for libvorbisfile.
class InputBytes final : public SoundBytes {
public:
    explicit InputBytes(std::string_view bytes) : bytes_(bytes) {}
    bool readAt(std::uint64_t at, unsigned char* into, std::size_t size, std::size_t& got) override
    {
        require(at <= bytes_.size(), "a read past the end was asked for");
        const std::string_view part = bytes_.substr(static_cast<std::size_t>(at), size);
        std::copy(part.begin(), part.end(), into);
        got = part.size();
        return true;
    }
    [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }

private:
    std::string_view bytes_;
};

// The plain WAV reader's layout lies within the file, and its samples,
// every one of them read, at full scale.
void checkPlainWav(std::string_view bytes)
{
    InputBytes whole{bytes};
    sound::PlainWav wav;
    const std::string why = sound::readPlainWav(whole, wav);
    if (!why.empty()) {
        return;
    }
    require(wav.frames > 0 && wav.channels > 0 && wav.rate > 0, "a sound of no frames, channels or rate");
    require(wav.frameBytes == std::uint32_t{wav.channels} * (wav.bits / 8U), "a frame of another size");
    require(wav.dataOffset >= 12 && wav.dataOffset <= bytes.size() &&
                wav.frames <= (bytes.size() - wav.dataOffset) / wav.frameBytes,
            "a sound past the end of the file");
    const std::size_t samples = wav.frames * wav.channels;
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data() + wav.dataOffset);
    std::vector<float> floats(samples);
    std::vector<std::int16_t> shorts(samples);
    sound::plainSamples(raw, samples, wav.bits, floats.data());
    sound::plainSamples(raw, samples, wav.bits, shorts.data());
    for (std::size_t i = 0; i < samples; ++i) {
        // The largest 32-bit sample, as a float, is full scale itself.
        require(floats[i] >= -1.0F && floats[i] <= 1.0F, "a sample beyond full scale");
        require(wav.bits == 32 || static_cast<std::int16_t>(std::floor(floats[i] * 32768.0)) == shorts[i],
                "the 16-bit sample is not the top of the float one");
    }
}

struct Count {
    bool whole = false;
    std::uint64_t frames = 0;
    std::optional<std::uint64_t> declared;
    std::uint32_t samples = 0;
    std::uint32_t rate = 0;

    friend bool operator==(const Count&, const Count&) = default;
};

Count countFrames(std::string_view stream, std::size_t block)
{
    MpegFrameCount count;
    for (std::size_t at = 0; at < stream.size(); at += block) {
        count.feed(stream.substr(at, block));
    }
    Count result;
    result.whole = count.finish();
    result.frames = count.frames();
    result.declared = count.declaredFrames();
    result.samples = count.samplesPerFrame();
    result.rate = count.rate();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view head = bytes.substr(0, soundHeadSize);
    for (const std::uint64_t fileSize : {std::uint64_t{size}, std::uint64_t{size} + (std::uint64_t{1} << 32U),
                                         unknownSize, UINT64_MAX - 1}) {
        // A copy of its own: a read past the head is a read past this.
        const std::string own{head};
        SoundFormat format = readSoundFormat(own, fileSize);
        checkVerdicts(format);
        checkStrings(own, format);
        const std::string tail{bytes.substr(size > soundTailSize ? size - soundTailSize : 0)};
        readSoundEnd(tail, format);
        checkVerdicts(format);
    }
    // An Ogg Vorbis stream as the player opens it: its verdict follows
    // what the decode found.
    if (SoundFormat format = readSoundFormat(head, size); format.kind == SoundKind::oggVorbis) {
        InputBytes whole{bytes};
        checkVorbis(whole, format);
        checkVerdicts(format);
        require(format.vorbis != VorbisDecode::whole || playProblem(format, Player::eventSounds) ==
                                                            PlayProblem::none ||
                    format.garbageAfterHeader || playProblem(format, Player::eventSounds) != PlayProblem::vorbisDecode,
                "a stream that decodes whole refused for its decode");
    }
    // The end reader on any bytes, as the tail of an Ogg stream.
    for (const SoundKind kind : {SoundKind::oggVorbis, SoundKind::oggOpus}) {
        SoundFormat format;
        format.kind = kind;
        format.rate = 48000;
        const std::string tail{bytes};
        readSoundEnd(tail, format);
        checkVerdicts(format);
    }
    checkPlainWav(bytes);
    const Count whole = countFrames(bytes, size + 1);
    for (const std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
        require(countFrames(bytes, block) == whole, "the frame count depends on the blocks it is fed in");
    }
    return 0;
}
