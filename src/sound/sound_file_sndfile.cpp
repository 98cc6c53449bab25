// Reading and writing through libsndfile, over the platform layer's files:
// libsndfile sees them through its virtual I/O, so every read, seek and
// write is the platform's, with its retries, its errors and its tests'
// faults, and a failure keeps the system's own code.

#include "sound/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/companion_platform.h"
#include "sound/plain_wav.h"
#include "sound/sound_file_ffmpeg.h"
#include "sound/sound_format.h"

namespace sound {

bool canConvert()
{
    return true;
}

namespace {

constexpr std::string_view noMemory = "not enough memory";

// A libsndfile handle that closes itself.
class SoundHandle {
public:
    SoundHandle() = default;
    explicit SoundHandle(SNDFILE* handle) : handle_(handle) {}
    SoundHandle(SoundHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    SoundHandle& operator=(SoundHandle&& other) noexcept
    {
        if (this != &other) {
            static_cast<void>(close());
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    SoundHandle(const SoundHandle&) = delete;
    SoundHandle& operator=(const SoundHandle&) = delete;
    ~SoundHandle() { static_cast<void>(close()); }

    [[nodiscard]] SNDFILE* get() const { return handle_; }

    /// Closes it; returns libsndfile's error code (a writer's header is
    /// written here).
    int close() { return handle_ != nullptr ? sf_close(std::exchange(handle_, nullptr)) : 0; }

private:
    SNDFILE* handle_ = nullptr;
};

// A platform file as libsndfile's virtual I/O sees it. The position is
// kept here: libsndfile asks for it often, and the system need not answer.
// A `prefix` is shown before the file's first byte (see mpegShim).
struct FileIo {
    const platform::File* file = nullptr;
    std::string_view prefix;
    std::uint64_t position = 0;  // as libsndfile sees it, the prefix counted
    std::uint64_t real = 0;      // the file's own
    std::uint64_t end = 0;       // of what was written: the file's length
    Status failure{};            // the first failure met, kept for the reason
    bool writing = false;
    // Reads at `real` without moving the file's position, which another
    // decoder of the file may be using on another thread.
    bool positional = false;
    // Written here rather than to a file: a header made apart.
    std::string* memory = nullptr;

    void fail(Status status)
    {
        if (!failure.failed()) {
            failure = status;
        }
    }
};

// An ID3v2 tag of ten bytes of padding. libsndfile knows MPEG audio by
// its first bytes only behind such a tag; for one without, it looks for a
// Macintosh resource fork first, which over virtual I/O it opens by the
// names "._" and ".AppleDouble/" in the current directory: whatever stands
// there (a FIFO that never answers, a link) would be opened and read. So
// an MP3 that starts with its first frame is shown to it behind this tag.
constexpr std::string_view mpegShim{"ID3\x03\x00\x00\x00\x00\x00\x0a\0\0\0\0\0\0\0\0\0\0", 20};

FileIo& ioOf(void* user)
{
    return *static_cast<FileIo*>(user);
}

sf_count_t fileLength(void* user)
{
    FileIo& io = ioOf(user);
    if (io.writing) {
        return static_cast<sf_count_t>(io.end);
    }
    std::uint64_t size = 0;
    if (const Status status = platform::sizeOf(*io.file, size); status.failed()) {
        io.fail(status);
        return -1;
    }
    return static_cast<sf_count_t>(size + io.prefix.size());
}

// Moves the file to `real`, unless it is there.
bool moveTo(FileIo& io, std::uint64_t real)
{
    if (io.positional || io.memory != nullptr) {
        io.real = real;
        return true;
    }
    if (real != io.real) {
        if (const Status status = platform::setFilePosition(*io.file, real); status.failed()) {
            io.fail(status);
            return false;
        }
        io.real = real;
    }
    return true;
}

sf_count_t seekTo(sf_count_t offset, int whence, void* user)
{
    FileIo& io = ioOf(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<sf_count_t>(io.position);
    } else if (whence == SEEK_END) {
        base = fileLength(user);
        if (base < 0) {
            return -1;
        }
    }
    const sf_count_t target = base + offset;
    if (target < 0) {
        return -1;
    }
    const auto position = static_cast<std::uint64_t>(target);
    if (!moveTo(io, position > io.prefix.size() ? position - io.prefix.size() : 0)) {
        return -1;
    }
    io.position = position;
    return target;
}

sf_count_t readFrom(void* buffer, sf_count_t count, void* user)
{
    FileIo& io = ioOf(user);
    if (count <= 0) {
        return 0;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    auto wanted = static_cast<std::size_t>(count);
    std::size_t shown = 0;
    if (io.position < io.prefix.size()) {
        shown = std::min(wanted, io.prefix.size() - io.position);
        std::copy_n(io.prefix.data() + io.position, shown, bytes);
        io.position += shown;
    }
    std::size_t got = 0;
    if (io.memory != nullptr && shown < wanted) {
        got = io.real < io.memory->size() ? std::min(wanted - shown, io.memory->size() - io.real) : 0;
        std::copy_n(io.memory->data() + io.real, got, bytes + shown);
        io.position += got;
        io.real += got;
    } else if (shown < wanted) {
        if (const Status status = io.positional
                                      ? platform::readBlockAt(*io.file, io.real, bytes + shown, wanted - shown, got)
                                      : platform::readBlock(*io.file, bytes + shown, wanted - shown, got);
            status.failed()) {
            // What was read before is lost with the block: from here on the
            // decoder stands at an unknown place, and the failure decides.
            io.fail(status);
            return 0;
        }
        io.position += got;
        io.real += got;
    }
    return static_cast<sf_count_t>(shown + got);
}

sf_count_t writeTo(const void* bytes, sf_count_t count, void* user)
{
    FileIo& io = ioOf(user);
    if (count <= 0) {
        return 0;
    }
    if (io.memory != nullptr) {
        const auto size = static_cast<std::size_t>(count);
        try {
            if (io.memory->size() < io.position + size) {
                io.memory->resize(io.position + size);
            }
        } catch (const std::bad_alloc&) {
            return 0;  // libsndfile calls it a failed write
        }
        std::copy_n(static_cast<const char*>(bytes), size, io.memory->data() + io.position);
    } else if (const Status status =
            platform::writeAll(*io.file, static_cast<const char*>(bytes), static_cast<std::size_t>(count));
        status.failed()) {
        io.fail(status);
        return 0;
    }
    io.position += static_cast<std::uint64_t>(count);
    io.real = io.position;
    io.end = std::max(io.end, io.position);
    return count;
}

sf_count_t tellOf(void* user)
{
    return static_cast<sf_count_t>(ioOf(user).position);
}

SF_VIRTUAL_IO virtualIo()
{
    SF_VIRTUAL_IO io{};
    io.get_filelen = fileLength;
    io.seek = seekTo;
    io.read = readFrom;
    io.write = writeTo;
    io.tell = tellOf;
    return io;
}

// libsndfile keeps the error of a failed open in one place for the whole
// process, so opens take turns: each reads its own error.
std::mutex opening;

// libsndfile's words for an error, where they say what happened; some of
// its codes speak of a named file it was never given.
std::string libraryWords(int error)
{
    switch (error) {
    case SF_ERR_UNRECOGNISED_FORMAT: return "libsndfile does not recognise its format";
    case SF_ERR_SYSTEM: return "libsndfile met a system failure";
    case SF_ERR_MALFORMED_FILE: return "libsndfile finds it malformed";
    case SF_ERR_UNSUPPORTED_ENCODING: return "libsndfile does not decode its encoding";
    default: break;
    }
    const std::string words = sf_error_number(error);
    if (words.find("does not exist") != std::string::npos ||
        words.find("regular file") != std::string::npos) {
        return "libsndfile finds no sound it can decode in it";
    }
    if (words.find("malloc") != std::string::npos) {
        return std::string{noMemory};
    }
    return "libsndfile: " + words;
}

// The failure the I/O met, if it met one, else libsndfile's words.
Problem failureOf(const FileIo& io, int error)
{
    Problem result;
    if (io.failure.failed()) {
        result.system = io.failure;
        result.writing = io.writing;
        return result;
    }
    result.why = libraryWords(error);
    return result;
}

std::string formatName(SNDFILE* handle, int format)
{
    SF_FORMAT_INFO major{};
    major.format = format & SF_FORMAT_TYPEMASK;
    SF_FORMAT_INFO minor{};
    minor.format = format & SF_FORMAT_SUBMASK;
    std::string name;
    if (sf_command(handle, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name != nullptr) {
        name = major.name;
    }
    if (sf_command(handle, SFC_GET_FORMAT_INFO, &minor, sizeof minor) == 0 && minor.name != nullptr) {
        name += std::string{name.empty() ? "" : ", "} + minor.name;
    }
    return name;
}

// Opens `file` through libsndfile; `handle` is empty after a failure.
Problem openHandle(FileIo& io, int mode, SF_INFO& info, SoundHandle& handle)
{
    SF_VIRTUAL_IO callbacks = virtualIo();
    const std::lock_guard<std::mutex> lock{opening};
    handle = SoundHandle{sf_open_virtual(&callbacks, mode, &info, &io)};
    if (handle.get() == nullptr) {
        return failureOf(io, sf_error(nullptr));
    }
    return {};
}

std::string seconds(std::uint64_t frames, std::uint32_t rate)
{
    const double value = rate > 0 ? static_cast<double>(frames) / rate : 0;
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%.1f s", value));
    return text;
}

constexpr std::size_t countBlock = 65536;

// The frames of the MP3 `io` holds, counted over the whole file: its header
// declares no length unless a Xing, Info or VBRI frame does, and
// libsndfile stops at the length it estimates from the size. A stream cut
// short of what that frame declares, or of no frames past its first
// header, is refused here, before the decoder meets it.
Problem countMpegFrames(FileIo& io, MpegFrameCount& count)
{
    std::vector<unsigned char> block(countBlock);
    if (const Status status = platform::setFilePosition(*io.file, 0); status.failed()) {
        io.fail(status);
        return failureOf(io, 0);
    }
    for (;;) {
        std::size_t got = 0;
        if (const Status status = platform::readBlock(*io.file, block.data(), block.size(), got);
            status.failed()) {
            io.fail(status);
            return failureOf(io, 0);
        }
        count.feed({reinterpret_cast<const char*>(block.data()), got});
        if (got < block.size()) {
            break;
        }
    }
    count.finish();
    if (const Status status = platform::setFilePosition(*io.file, io.real); status.failed()) {
        io.fail(status);
        return failureOf(io, 0);
    }
    const std::uint64_t perFrame = count.samplesPerFrame();
    if (count.declaredFrames() && count.frames() + 1 < *count.declaredFrames()) {
        return reason("the sound breaks off after " + seconds(count.frames() * perFrame, count.rate()) +
                       " of the " + seconds(*count.declaredFrames() * perFrame, count.rate()) +
                       " its header declares");
    }
    if (count.foundFrames() && count.frames() < 2 && !count.declaredFrames()) {
        return reason("no MPEG frames follow its first frame header");
    }
    return {};
}

// The format of the file `io` reads, as the format reader tells it from
// its head and its size.
Problem sniff(FileIo& io, SoundFormat& format)
{
    std::string head(soundHeadSize, '\0');
    std::size_t got = 0;
    std::uint64_t size = 0;
    if (const Status status = platform::readBlock(*io.file, reinterpret_cast<unsigned char*>(head.data()),
                                                  head.size(), got);
        status.failed()) {
        io.fail(status);
        return failureOf(io, 0);
    }
    head.resize(got);
    if (const Status status = platform::sizeOf(*io.file, size); status.failed()) {
        io.fail(status);
        return failureOf(io, 0);
    }
    format = readSoundFormat(head, size);
    if (const Status status = platform::setFilePosition(*io.file, 0); status.failed()) {
        io.fail(status);
        return failureOf(io, 0);
    }
    io.real = 0;
    return {};
}

// A decoder's or writer's state, or the reason there is none.
template <typename State>
Problem makeState(std::unique_ptr<State>& state)
{
    try {
        state = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return reason(std::string{noMemory});
    }
    return {};
}

// The file `io` reads as the plain WAV reader sees it; a failure is kept
// in `io` for the reason.
class FileBytes final : public SoundBytes {
public:
    explicit FileBytes(FileIo& io) : io_(io) {}
    bool readAt(std::uint64_t at, unsigned char* into, std::size_t size, std::size_t& got) override
    {
        got = 0;
        if (!moveTo(io_, at)) {
            return false;
        }
        if (const Status status = platform::readBlock(*io_.file, into, size, got); status.failed()) {
            io_.fail(status);
            return false;
        }
        io_.real += got;
        return true;
    }
    [[nodiscard]] std::uint64_t size() const override
    {
        std::uint64_t size = 0;
        if (const Status status = platform::sizeOf(*io_.file, size); status.failed()) {
            io_.fail(status);
            return 0;
        }
        return size;
    }

private:
    FileIo& io_;
};

}  // namespace

// ---- Decoder ----

struct Decoder::State {
    FileIo io;
    SoundHandle handle;
    StreamInfo info;
    std::uint64_t framesRead = 0;
    // What the frames read must reach: the frames the file declares, or
    // for an MP3 those its frames hold, less what a decoder may trim.
    std::optional<std::uint64_t> expected;
    std::uint64_t slack = 0;
    bool mpeg = false;
    bool seekable = false;
    // What libsndfile does not read, decoded by the ffmpeg program.
    std::optional<FfmpegDecoder> ffmpeg;
    // A WAV that libsndfile refuses but the players play, read here as
    // they read it.
    std::optional<PlainWav> plain;
    std::uint64_t plainFrame = 0;
    std::vector<unsigned char> raw;

    void usePlain(const PlainWav& wav)
    {
        plain = wav;
        info.channels = wav.channels;
        info.rate = wav.rate;
        info.frames = wav.frames;
        info.format = "WAV, " + std::to_string(wav.bits) + "-bit PCM, read as the players read it";
        info.sixteenBits = wav.bits <= 16;
        expected = wav.frames;
    }

    // Reads at most `frames` frames of the plain WAV into `buffer`.
    template <typename Sample>
    Problem readPlain(Sample* buffer, std::size_t frames, std::size_t& got);
};

Decoder::Decoder() = default;
namespace {

// Read as floats of full scale 1, never scaled to the file's own peak. The
// setting's call answers the mode it had before, not whether it took the
// new one, so the mode is asked back.
Problem readAtFullScale(SNDFILE* handle)
{
    static_cast<void>(sf_command(handle, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE));
    if (sf_command(handle, SFC_GET_NORM_FLOAT, nullptr, 0) != SF_TRUE) {
        return reason(std::string{"libsndfile does not read the sound at full scale: "} +
                      sf_strerror(handle));
    }
    return {};
}

}  // namespace

Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&& other) noexcept = default;
Decoder& Decoder::operator=(Decoder&& other) noexcept = default;

Problem Decoder::open(const platform::File& file, Decoder& decoder)
{
    std::unique_ptr<State> state;
    if (Problem problem = makeState(state); problem.failed()) {
        return problem;
    }
    state->io.file = &file;
    if (const Status status = platform::setFilePosition(file, 0); status.failed()) {
        Problem result;
        result.system = status;
        return result;
    }
    state->io.real = 0;
    // Nothing but what the format reader knows reaches libsndfile, which
    // guesses at the rest by names of its own (see mpegShim).
    std::optional<MpegFrameCount> count;
    // What a WAV's data chunk declares, which libsndfile cuts to what the
    // file holds: a data chunk that runs past the end is a sound cut short.
    std::optional<std::uint64_t> declared;
    std::optional<PlainWav> plain;
    try {
        SoundFormat format;
        if (Problem result = sniff(state->io, format); result.failed()) {
            return result;
        }
        if (readByFfmpegAlone(format)) {
            state->ffmpeg.emplace();
            if (Problem result = FfmpegDecoder::open(file, *state->ffmpeg); result.failed()) {
                return result;
            }
            state->info = state->ffmpeg->info();
            decoder.state_ = std::move(state);
            return {};
        }
        if (!libsndfileReads(format)) {
            const std::string lacks = libsndfileLacksText(format);
            return reason("libsndfile reads no sound in it (" + soundFormatText(format) + ")" +
                          (lacks.empty() ? "" : ": " + lacks));
        }
        if (format.kind == SoundKind::wav) {
            // The players read a cut file, one of two format chunks, of
            // its data first, of an odd chunk without its pad byte or of a
            // block alignment that is not the frame's, where libsndfile
            // refuses it, cuts it short or reads another sound.
            FileBytes bytes{state->io};
            PlainWav wav;
            if (readPlainWav(bytes, wav).empty()) {
                plain = wav;
            }
            if (state->io.failure.failed()) {
                return failureOf(state->io, 0);
            }
            if (!moveTo(state->io, 0)) {
                return failureOf(state->io, 0);
            }
            if (plain && (plain->cut || plain->formatChunks || plain->dataBeforeFormat || plain->oddChunk ||
                          plain->frameSize)) {
                state->usePlain(*plain);
                decoder.state_ = std::move(state);
                return {};
            }
        }
        const bool wave = format.kind == SoundKind::wav || format.kind == SoundKind::rf64 ||
                          format.kind == SoundKind::w64;
        const bool samples = format.formatTag == 1 || format.formatTag == 3 || format.formatTag == 6 ||
                             format.formatTag == 7;
        if (wave && samples && format.dataChunk && !format.dataSizeUnknown && format.blockAlign > 0) {
            declared = format.dataSize / format.blockAlign;
        }
        if (format.kind == SoundKind::mp3) {
            count.emplace();
            if (Problem result = countMpegFrames(state->io, *count); result.failed()) {
                return result;
            }
            if (format.dataOffset == 0) {
                state->io.prefix = mpegShim;
            }
        }
    } catch (const std::bad_alloc&) {
        return reason(std::string{noMemory});
    }
    SF_INFO header{};
    if (Problem result = openHandle(state->io, SFM_READ, header, state->handle); result.failed()) {
        if (plain && !state->io.failure.failed()) {
            state->usePlain(*plain);
            decoder.state_ = std::move(state);
            return {};
        }
        return result;
    }
    // libsndfile may go on past a failed read of the header (a data chunk's
    // size read as 0 frames): the failure, not what it made of it, decides,
    // whatever the frames it found.
    if (state->io.failure.failed()) {
        return failureOf(state->io, 0);
    }
    if (header.channels <= 0 || header.samplerate <= 0) {
        return reason("libsndfile reads no channels or no rate in it");
    }
    state->info.channels = static_cast<std::uint32_t>(header.channels);
    state->info.rate = static_cast<std::uint32_t>(header.samplerate);
    state->info.format = formatName(state->handle.get(), header.format);
    switch (header.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
        state->info.sixteenBits = true;
        break;
    default:
        break;
    }
    if (header.frames >= 0 && header.frames != SF_COUNT_MAX) {
        state->info.frames = static_cast<std::uint64_t>(header.frames);
        state->expected = state->info.frames;
    }
    if (declared && (!state->expected || *declared > *state->expected)) {
        state->expected = declared;
    }
    if (Problem result = readAtFullScale(state->handle.get()); result.failed()) {
        return result;
    }
    state->mpeg = (header.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    // An MP3 is sought through its frames, each decoded as the frames
    // before it leave the decoder (libmpg123 decodes those it needs).
    state->seekable = header.seekable != 0 && state->info.frames.has_value();
    if (state->mpeg && count) {
        if (count->foundFrames()) {
            // A decoder trims its delay and the encoder's padding (within
            // two frames), and may drop a last frame cut short.
            state->expected = count->frames() * count->samplesPerFrame();
            state->slack = 3ULL * count->samplesPerFrame();
            state->info.frames = state->expected;
        } else {
            state->expected.reset();
        }
    }
    decoder.state_ = std::move(state);
    return {};
}

const StreamInfo& Decoder::info() const
{
    return state_->info;
}

Problem Decoder::read(float* buffer, std::size_t frames, std::size_t& got)
{
    if (state_->plain) {
        return state_->readPlain(buffer, frames, got);
    }
    if (state_->ffmpeg) {
        return state_->ffmpeg->read(buffer, frames, got);
    }
    return took(sf_readf_float(state_->handle.get(), buffer, static_cast<sf_count_t>(frames)), got);
}

Problem Decoder::read(std::int16_t* buffer, std::size_t frames, std::size_t& got)
{
    if (state_->plain) {
        return state_->readPlain(buffer, frames, got);
    }
    if (state_->ffmpeg) {
        return state_->ffmpeg->read(buffer, frames, got);
    }
    return took(sf_readf_short(state_->handle.get(), buffer, static_cast<sf_count_t>(frames)), got);
}

template <typename Sample>
Problem Decoder::State::readPlain(Sample* buffer, std::size_t frames, std::size_t& got)
{
    got = 0;
    const std::uint64_t left = plain->frames - plainFrame;
    std::size_t count = frames;
    if (left < count) {
        count = left;
    }
    if (count == 0) {
        return {};
    }
    const std::size_t bytes = count * plain->frameBytes;
    try {
        raw.resize(bytes);
    } catch (const std::bad_alloc&) {
        return reason(std::string{noMemory});
    }
    std::size_t read = 0;
    if (!moveTo(io, plain->dataOffset + plainFrame * plain->frameBytes)) {
        return failureOf(io, 0);
    }
    if (const Status status = platform::readBlock(*io.file, raw.data(), bytes, read); status.failed()) {
        io.fail(status);
        return failureOf(io, 0);
    }
    io.real += read;
    if (read < bytes) {
        return reason("the sound breaks off after " + seconds(plainFrame + read / plain->frameBytes, info.rate) +
                      " of the " + seconds(plain->frames, info.rate) + " the file held when it was opened");
    }
    plainSamples(raw.data(), count * plain->channels, plain->bits, buffer);
    plainFrame += count;
    framesRead = plainFrame;
    got = count;
    return {};
}

Problem Decoder::took(std::int64_t read, std::size_t& got)
{
    got = 0;
    State& state = *state_;
    if (state.io.failure.failed()) {
        return failureOf(state.io, 0);
    }
    if (const int error = sf_error(state.handle.get()); error != SF_ERR_NO_ERROR) {
        const std::string words = std::string{"libsndfile: "} + sf_strerror(state.handle.get());
        if (state.expected) {
            return reason("the sound breaks off after " + seconds(state.framesRead, state.info.rate) +
                           " of the " + seconds(*state.expected, state.info.rate) + " its header declares (" +
                           words + ")");
        }
        return reason(words);
    }
    if (read > 0) {
        got = static_cast<std::size_t>(read);
        state.framesRead += got;
        return {};
    }
    if (state.expected && state.framesRead + state.slack < *state.expected) {
        if (state.mpeg) {
            // Without a Xing frame an MP3 of a variable rate has no length
            // but its frames, and libsndfile stops at its guess.
            return reason("libsndfile decodes " + seconds(state.framesRead, state.info.rate) + " of the " +
                           seconds(*state.expected, state.info.rate) +
                           " its frames hold (an MP3 whose header tells no length)");
        }
        return reason("the sound breaks off after " + seconds(state.framesRead, state.info.rate) +
                       " of the " + seconds(*state.expected, state.info.rate) + " its header declares");
    }
    return {};
}

Problem Decoder::rewind()
{
    State& state = *state_;
    if (state.plain) {
        state.plainFrame = 0;
        state.framesRead = 0;
        return {};
    }
    if (state.ffmpeg) {
        return state.ffmpeg->rewind();
    }
    state.framesRead = 0;
    if (sf_seek(state.handle.get(), 0, SEEK_SET) == 0) {
        return {};
    }
    if (state.io.failure.failed()) {
        return failureOf(state.io, 0);
    }
    // An encoding that cannot seek is read again from the start.
    state.handle = SoundHandle{};
    if (const Status status = platform::setFilePosition(*state.io.file, 0); status.failed()) {
        state.io.fail(status);
        return failureOf(state.io, 0);
    }
    state.io.position = 0;
    state.io.real = 0;
    SF_INFO header{};
    if (Problem result = openHandle(state.io, SFM_READ, header, state.handle); result.failed()) {
        return result;
    }
    if (state.io.failure.failed()) {
        return failureOf(state.io, 0);
    }
    return readAtFullScale(state.handle.get());
}

bool Decoder::seekable() const
{
    return state_->seekable;
}

Problem Decoder::another(Decoder& decoder) const
{
    const State& first = *state_;
    if (first.ffmpeg) {
        return reason("the ffmpeg program's decode reads from the start only");
    }
    std::unique_ptr<State> state;
    if (Problem problem = makeState(state); problem.failed()) {
        return problem;
    }
    state->io.file = first.io.file;
    state->io.prefix = first.io.prefix;
    state->io.positional = true;
    SF_INFO header{};
    if (Problem result = openHandle(state->io, SFM_READ, header, state->handle); result.failed()) {
        return result;
    }
    if (state->io.failure.failed()) {
        return failureOf(state->io, 0);
    }
    if (Problem result = readAtFullScale(state->handle.get()); result.failed()) {
        return result;
    }
    state->info = first.info;
    state->expected = first.expected;
    state->slack = first.slack;
    state->mpeg = first.mpeg;
    state->seekable = first.seekable;
    decoder.state_ = std::move(state);
    return {};
}

Problem Decoder::seek(std::uint64_t frame)
{
    State& state = *state_;
    if (sf_seek(state.handle.get(), static_cast<sf_count_t>(frame), SEEK_SET) != static_cast<sf_count_t>(frame)) {
        if (state.io.failure.failed()) {
            return failureOf(state.io, 0);
        }
        return reason("libsndfile cannot find frame " + std::to_string(frame) + " in it (" +
                      sf_strerror(state.handle.get()) + ")");
    }
    state.framesRead = frame;
    return {};
}

// ---- WavWriter ----

namespace {

// One INFO string as libsndfile lays it out: its name, its size, the text
// and a NUL, padded to an even size.
std::uint64_t infoStringBytes(const std::string& text, bool software)
{
    if (text.empty()) {
        return 0;
    }
    // libsndfile names itself after the program: " (libsndfile-1.2.0)".
    const std::uint64_t length =
        text.size() + (software ? std::string_view{sf_version_string()}.size() + 3 : 0);
    return 8 + ((length + 2) & ~std::uint64_t{1});
}

}  // namespace

std::uint64_t wavHeaderBytes(std::uint32_t channels, const InfoStrings& info)
{
    const bool extensible = channels > mostPlainChannels;
    // RIFF and WAVE; the format chunk (with a fact chunk when extensible);
    // the INFO list; the data chunk's own header.
    std::uint64_t bytes = 12 + (extensible ? 8 + 40 + 12 : 8 + 16);
    const std::uint64_t strings = infoStringBytes(info.software, true) +
                                  infoStringBytes(info.title, false) + infoStringBytes(info.comment, false);
    if (strings > 0) {
        bytes += 12 + strings;
    }
    return bytes + 8;
}

std::uint64_t mostWavFrames(std::uint32_t channels, const InfoStrings& info)
{
    if (channels == 0) {
        return 0;
    }
    // The RIFF size counts every byte after its own eight.
    const std::uint64_t limit = refusedRiffSize - 1 + 8 - wavHeaderBytes(channels, info);
    return limit / (2ULL * channels);
}

struct WavWriter::State {
    FileIo io;
    SoundHandle handle;
    std::uint32_t channels = 0;
    std::uint64_t frames = 0;
    std::uint64_t mostFrames = 0;
};

WavWriter::WavWriter() = default;
WavWriter::~WavWriter() = default;
WavWriter::WavWriter(WavWriter&& other) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&& other) noexcept = default;

Problem WavWriter::open(const platform::File& file, std::uint32_t channels, std::uint32_t rate,
                        const InfoStrings& info, WavWriter& writer)
{
    std::unique_ptr<State> state;
    if (Problem problem = makeState(state); problem.failed()) {
        return problem;
    }
    state->io.file = &file;
    if (Problem problem = start(*state, channels, rate, info); problem.failed()) {
        return problem;
    }
    writer.state_ = std::move(state);
    return {};
}

// Starts the WAV through `started`'s I/O.
Problem WavWriter::start(State& started, std::uint32_t channels, std::uint32_t rate, const InfoStrings& info)
{
    if (channels == 0 || channels > mostCopyChannels) {
        return reason(std::to_string(channels) + " channels: a copy holds 1 to " +
                       std::to_string(mostCopyChannels));
    }
    State* state = &started;
    state->io.writing = true;
    state->channels = channels;
    state->mostFrames = mostWavFrames(channels, info);
    SF_INFO format{};
    format.channels = static_cast<int>(channels);
    format.samplerate = static_cast<int>(rate);
    // The players refuse more than 6 channels under the plain PCM tag.
    format.format = (channels > mostPlainChannels ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    if (Problem result = openHandle(state->io, SFM_WRITE, format, state->handle); result.failed()) {
        return result;
    }
    if (channels > mostPlainChannels) {
        // Past six channels the players want each named a speaker in the
        // channel mask: 6.1 and 7.1 as the speakers stand, in the mask's
        // order (libsndfile names the front ones plain left, right and
        // centre).
        std::vector<int> speakers = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                                     SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
        if (channels == 7) {
            speakers.push_back(SF_CHANNEL_MAP_REAR_CENTER);
        } else {
            speakers.push_back(SF_CHANNEL_MAP_SIDE_LEFT);
            speakers.push_back(SF_CHANNEL_MAP_SIDE_RIGHT);
        }
        if (sf_command(state->handle.get(), SFC_SET_CHANNEL_MAP_INFO, speakers.data(),
                       static_cast<int>(speakers.size() * sizeof(int))) == SF_FALSE) {
            return reason("libsndfile cannot name the speakers of " + std::to_string(channels) +
                           " channels");
        }
    }
    const std::pair<int, const std::string*> strings[] = {
        {SF_STR_SOFTWARE, &info.software}, {SF_STR_TITLE, &info.title}, {SF_STR_COMMENT, &info.comment}};
    for (const auto& [kind, text] : strings) {
        if (!text->empty() && sf_set_string(state->handle.get(), kind, text->c_str()) != 0) {
            return failureOf(state->io, sf_error(state->handle.get()));
        }
    }
    return {};
}

namespace {

// Writes `value` at `at` of `bytes`, least significant byte first.
void putLittle(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFFU);
    }
}

}  // namespace

Problem WavWriter::header(std::uint32_t channels, std::uint32_t rate, const InfoStrings& info,
                          std::uint64_t frames, std::string& header)
{
    header.clear();
    State state;
    state.io.memory = &header;
    try {
        if (Problem problem = start(state, channels, rate, info); problem.failed()) {
            return problem;
        }
        if (const int error = state.handle.close(); error != 0) {
            return failureOf(state.io, error);
        }
    } catch (const std::bad_alloc&) {
        return reason(std::string{noMemory});
    }
    // The header of no frames, as libsndfile closed it; the sizes are then
    // those of `frames`.
    const std::uint64_t data = frames * 2 * channels;
    if (header.size() != wavHeaderBytes(channels, info) || header.size() + data - 8 > 0xFFFFFFFFU) {
        return reason("libsndfile lays out a WAV's header otherwise than this program does");
    }
    putLittle(header, 4, static_cast<std::uint32_t>(header.size() + data - 8));
    for (std::size_t at = 12; at + 8 <= header.size();) {
        const std::string_view id{header.data() + at, 4};
        std::uint32_t size = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            size |= std::uint32_t{static_cast<unsigned char>(header[at + 4 + i])} << (8 * i);
        }
        if (id == "data") {
            putLittle(header, at + 4, static_cast<std::uint32_t>(data));
            break;
        }
        if (id == "fact" && size >= 4 && at + 12 <= header.size()) {
            putLittle(header, at + 8, static_cast<std::uint32_t>(frames));
        }
        at += 8 + size + (size & 1U);
    }
    return {};
}

Problem WavWriter::write(const std::int16_t* samples, std::size_t frames)
{
    State& state = *state_;
    if (frames > state.mostFrames - state.frames) {
        return reason("the copy would pass the 64 MiB of WAV that the desktop's event sounds play; --seconds "
                      "shortens it");
    }
    const sf_count_t written = sf_writef_short(state.handle.get(), samples, static_cast<sf_count_t>(frames));
    if (state.io.failure.failed() || written != static_cast<sf_count_t>(frames)) {
        return failureOf(state.io, sf_error(state.handle.get()));
    }
    state.frames += frames;
    return {};
}

Problem WavWriter::finish(std::uint64_t& size)
{
    State& state = *state_;
    const int error = state.handle.close();
    if (state.io.failure.failed() || error != 0) {
        return failureOf(state.io, error);
    }
    size = state.io.end;
    return {};
}

}  // namespace sound
