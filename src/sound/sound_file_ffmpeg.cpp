// FFmpeg's libraries are never linked: Debian builds them GPL-2+, which
// would bind these programs' licence, and they pull in some thirty codec
// libraries. The ffmpeg program is run instead, where it is installed.

#include "sound/sound_file_ffmpeg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace sound {

namespace {

constexpr std::string_view programName = "ffmpeg";
// ffmpeg writes a chunk or two (LIST INFO) before its samples; a header
// longer than this is no header of its.
constexpr std::uint32_t longestChunk = 65536;
// Its standard error, in a reason: a line or two.
constexpr std::size_t shownErrorBytes = 300;

// Where ffmpeg is, looked for once: a folder of songs asks for every file.
const std::string* ffmpegPath()
{
    static std::once_flag looked;
    static std::string path;
    static bool found = false;
    std::call_once(looked, [] { found = platform::findProgram(programName, path); });
    return found ? &path : nullptr;
}

std::uint32_t little32(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8U) | (std::uint32_t{bytes[2]} << 16U) |
           (std::uint32_t{bytes[3]} << 24U);
}

std::uint16_t little16(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8U));
}

std::string seconds(std::uint64_t frames, std::uint32_t rate)
{
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%.1f s", rate > 0 ? static_cast<double>(frames) / rate : 0.0));
    return text;
}

// What ffmpeg said, on one line, shortened.
std::string errorWords(const std::string& errors)
{
    std::string words;
    for (const char byte : errors) {
        if (byte == '\n' || byte == '\r') {
            if (!words.empty() && words.back() != ' ') {
                words += "; ";
            }
        } else if (static_cast<unsigned char>(byte) >= 0x20) {
            words += byte;
        }
    }
    while (!words.empty() && (words.back() == ' ' || words.back() == ';')) {
        words.pop_back();
    }
    if (words.size() > shownErrorBytes) {
        words.resize(shownErrorBytes);
        words += "...";
    }
    return words;
}

}  // namespace

bool ffmpegInstalled()
{
    return ffmpegPath() != nullptr;
}

Problem FfmpegDecoder::open(const platform::File& file, FfmpegDecoder& decoder)
{
    if (!ffmpegInstalled()) {
        return reason("it is decoded only by the ffmpeg program, which is not installed");
    }
    decoder.file_ = &file;
    // The first pass counts the frames, so that the copy's length, its
    // room and its cut are known before a byte of it is written, and a
    // sound that does not decode to its end is refused before.
    decoder.counting_ = true;
    if (Problem problem = decoder.startPass(); problem.failed()) {
        return problem;
    }
    // A rate or channels that no player takes (DSD's 352800 Hz, a film's
    // dozen channels) ffmpeg resamples or mixes down as it decodes: to the
    // nearest rate the players take, to stereo.
    const std::uint32_t rate = decoder.info_.rate;
    if (rate < lowestRate || rate > highestRate || decoder.info_.channels > mostCopyChannels) {
        decoder.rate_ = std::clamp(rate, lowestRate, highestRate);
        decoder.channels_ = decoder.info_.channels > mostCopyChannels ? 2 : 0;
        if (Problem problem = decoder.startPass(); problem.failed()) {
            return problem;
        }
    }
    std::vector<float> block(4096 * static_cast<std::size_t>(decoder.info_.channels));
    for (;;) {
        std::size_t got = 0;
        if (Problem problem = decoder.read(block.data(), 4096, got); problem.failed()) {
            return problem;
        }
        if (got == 0) {
            break;
        }
    }
    decoder.counting_ = false;
    decoder.info_.frames = decoder.framesRead_;
    return decoder.rewind();
}

Problem FfmpegDecoder::startPass()
{
    framesRead_ = 0;
    passEnded_ = false;
    const std::string* path = ffmpegPath();
    if (path == nullptr) {
        return reason("the ffmpeg program is not installed");
    }
    // The file as it was opened, the regular file checked, handed over as
    // standard input and named by its own device: no name of the folder
    // is read again, so none can be swapped in between, and none is read
    // as one of ffmpeg's options or protocols. /dev/stdin opens the file
    // anew, where it can seek (an M4A's index may follow its samples);
    // -nostdin keeps ffmpeg from reading keys from it. Floats keep what a
    // leveling gain needs of the samples.
    std::vector<std::string> arguments = {
        std::string{programName}, "-nostdin", "-hide_banner", "-loglevel", "error", "-xerror",
        "-i", "file:/dev/stdin", "-map", "0:a:0", "-f", "wav", "-c:a", "pcm_f32le"};
    if (rate_ != 0) {
        arguments.insert(arguments.end(), {"-ar", std::to_string(rate_)});
    }
    if (channels_ != 0) {
        arguments.insert(arguments.end(), {"-ac", std::to_string(channels_)});
    }
    arguments.emplace_back("-");
    if (const Status status = platform::setFilePosition(*file_, 0); status.failed()) {
        Problem result;
        result.system = status;
        return result;
    }
    if (const Status status = platform::ChildProgram::start(*path, arguments, file_, child_); status.failed()) {
        return reason("the ffmpeg program cannot be run: " + platform::systemErrorText(status.systemCode));
    }
    return readHeader();
}

// Reads `bytes` bytes of ffmpeg's output into bytes_, fewer only at its end.
Problem FfmpegDecoder::fill(std::size_t bytes, std::size_t& got)
{
    got = 0;
    if (bytes_.size() < bytes) {
        bytes_.resize(bytes);
    }
    while (got < bytes && !passEnded_) {
        std::size_t took = 0;
        if (const Status status = child_.read(bytes_.data() + got, bytes - got, took); status.failed()) {
            return reason("ffmpeg's output cannot be read: " + platform::systemErrorText(status.systemCode));
        }
        if (took == 0) {
            passEnded_ = true;
            if (Problem problem = endPass(); problem.failed()) {
                return problem;
            }
        }
        got += took;
    }
    return {};
}

// ffmpeg's verdict at the end of its output: a failure is its own words.
Problem FfmpegDecoder::endPass()
{
    platform::ProgramEnd end;
    if (const Status status = child_.finish(end); status.failed()) {
        return reason("ffmpeg could not be waited for: " + platform::systemErrorText(status.systemCode));
    }
    if (end.exited && end.code == 0) {
        return {};
    }
    const std::string said = errorWords(child_.errorOutput());
    if (!said.empty()) {
        return reason("ffmpeg cannot decode it: " + said);
    }
    if (end.exited && end.code == 127) {
        return reason("the ffmpeg program could not be run");
    }
    return reason(end.exited ? "ffmpeg ended with status " + std::to_string(end.code)
                             : "ffmpeg was ended by signal " + std::to_string(end.signal));
}

// The WAV header ffmpeg writes to a pipe: its sizes are unknown when it
// writes them (0xFFFFFFFF or 0), so none is trusted; the samples run to
// the end of the output.
Problem FfmpegDecoder::readHeader()
{
    const auto noWav = [this](std::string_view what) {
        const std::string said = errorWords(child_.errorOutput());
        if (!said.empty()) {
            return reason("ffmpeg cannot decode it: " + said);
        }
        return reason("ffmpeg's output is no WAV of floats (" + std::string{what} + ")");
    };
    std::size_t got = 0;
    if (Problem problem = fill(12, got); problem.failed()) {
        return problem;
    }
    if (got < 12 || (std::memcmp(bytes_.data(), "RIFF", 4) != 0 && std::memcmp(bytes_.data(), "RF64", 4) != 0) ||
        std::memcmp(bytes_.data() + 8, "WAVE", 4) != 0) {
        return noWav("no RIFF WAVE header");
    }
    bool format = false;
    for (;;) {
        if (Problem problem = fill(8, got); problem.failed()) {
            return problem;
        }
        if (got < 8) {
            return noWav("no data chunk");
        }
        const std::string id(reinterpret_cast<const char*>(bytes_.data()), 4);
        const std::uint32_t size = little32(bytes_.data() + 4);
        if (id == "data") {
            break;
        }
        if (size > longestChunk) {
            return noWav("a chunk of " + std::to_string(size) + " bytes before the samples");
        }
        const std::size_t padded = size + (size & 1U);
        if (Problem problem = fill(padded, got); problem.failed()) {
            return problem;
        }
        if (got < padded) {
            return noWav("a header cut short");
        }
        if (id == "fmt ") {
            if (size < 16) {
                return noWav("a format chunk of " + std::to_string(size) + " bytes");
            }
            std::uint16_t tag = little16(bytes_.data());
            if (tag == 0xFFFE && size >= 26) {
                tag = little16(bytes_.data() + 24);
            }
            info_.channels = little16(bytes_.data() + 2);
            info_.rate = little32(bytes_.data() + 4);
            const std::uint16_t bits = little16(bytes_.data() + 14);
            if (tag != 3 || bits != 32 || info_.channels == 0 || info_.rate == 0 ||
                little16(bytes_.data() + 12) != 4U * info_.channels) {
                return noWav("format " + std::to_string(tag) + ", " + std::to_string(bits) + " bits");
            }
            format = true;
        }
    }
    if (!format) {
        return noWav("no format chunk");
    }
    info_.format = "ffmpeg";
    info_.sixteenBits = false;
    return {};
}

Problem FfmpegDecoder::read(float* buffer, std::size_t frames, std::size_t& got)
{
    got = 0;
    const std::size_t frameBytes = std::size_t{4} * info_.channels;
    std::size_t filled = 0;
    if (Problem problem = fill(frames * frameBytes, filled); problem.failed()) {
        return problem;
    }
    if (filled % frameBytes != 0) {
        return reason("ffmpeg's output breaks off inside a frame");
    }
    got = filled / frameBytes;
    const std::size_t samples = got * info_.channels;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(buffer, bytes_.data(), samples * sizeof(float));
    } else {
        for (std::size_t at = 0; at < samples; ++at) {
            buffer[at] = std::bit_cast<float>(little32(bytes_.data() + 4 * at));
        }
    }
    framesRead_ += got;
    if (got == 0 && !counting_ && info_.frames && framesRead_ != *info_.frames) {
        return reason("ffmpeg decodes " + seconds(framesRead_, info_.rate) + " of it on one pass and " +
                      seconds(*info_.frames, info_.rate) + " on another");
    }
    return {};
}

Problem FfmpegDecoder::read(std::int16_t* buffer, std::size_t frames, std::size_t& got)
{
    std::vector<float> block(frames * info_.channels);
    if (Problem problem = read(block.data(), frames, got); problem.failed()) {
        return problem;
    }
    for (std::size_t at = 0; at < got * info_.channels; ++at) {
        const float value = std::isnan(block[at]) ? 0.0F : std::clamp(block[at] * 32768.0F, -32768.0F, 32767.0F);
        buffer[at] = static_cast<std::int16_t>(std::nearbyint(value));
    }
    return {};
}

// A pipe cannot go back, so a second pass (--level measures, then writes)
// is ffmpeg decoding the file anew: memory stays a block whatever the
// length. Holding the decode would grow with the song; writing the copy
// unleveled and leveling it in a second pass over it would round the
// samples to 16 bits before the gain and take room for two copies. A
// decode costs time alone, and is the same samples every time.
Problem FfmpegDecoder::rewind()
{
    // What runs of the pass before is ended and reaped first.
    child_ = platform::ChildProgram{};
    const std::uint32_t channels = info_.channels;
    const std::uint32_t rate = info_.rate;
    if (Problem problem = startPass(); problem.failed()) {
        return problem;
    }
    if (info_.channels != channels || info_.rate != rate) {
        return reason("ffmpeg decodes it with another layout on another pass");
    }
    return {};
}

}  // namespace sound
