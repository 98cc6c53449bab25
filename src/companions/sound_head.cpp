#include "companions/sound_head.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sound/vorbis_check.h"

namespace companion {

namespace {

// The file as libvorbisfile reads it: from wherever it asks. The first
// failure is kept, for the reason.
class FileBytes final : public SoundBytes {
public:
    FileBytes(platform::File& file, std::uint64_t size) : file_(file), size_(size) {}

    bool readAt(std::uint64_t at, unsigned char* into, std::size_t size, std::size_t& got) override
    {
        got = 0;
        if (failure_.failed()) {
            return false;
        }
        if (const Status status = platform::setFilePosition(file_, at); status.failed()) {
            failure_ = status;
            return false;
        }
        if (const Status status = platform::readBlock(file_, into, size, got); status.failed()) {
            failure_ = status;
            return false;
        }
        return true;
    }
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    [[nodiscard]] Status failure() const { return failure_; }

private:
    platform::File& file_;
    std::uint64_t size_;
    Status failure_{};
};

// Bytes held in memory, as toncopy holds what it copied.
class MemoryBytes final : public SoundBytes {
public:
    explicit MemoryBytes(std::string_view content) : content_(content) {}

    bool readAt(std::uint64_t at, unsigned char* into, std::size_t size, std::size_t& got) override
    {
        got = 0;
        if (at < content_.size()) {
            got = std::min<std::size_t>(size, content_.size() - at);
            std::memcpy(into, content_.data() + at, got);
        }
        return true;
    }
    [[nodiscard]] std::uint64_t size() const override { return content_.size(); }

private:
    std::string_view content_;
};

}  // namespace

Status readSoundHead(std::string_view name, SoundHead& sound)
{
    sound = SoundHead{};
    platform::File file;
    if (const Status status = platform::openRegularForReading(name, file, sound.kind); status.failed()) {
        return status;
    }
    if (const Status status = platform::factsOf(file, sound.facts); status.failed()) {
        return status;
    }
    return readSoundHead(file, sound.facts.size, sound);
}

Status readSoundHead(platform::File& file, std::uint64_t size, SoundHead& sound)
{
    sound.kind = platform::FileKind::regular;
    sound.size = size;
    // No more than the file holds is asked for, so that one read does.
    sound.head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, soundHeadSize)));
    std::size_t got = 0;
    if (const Status status = platform::readBlock(
            file, reinterpret_cast<unsigned char*>(sound.head.data()), sound.head.size(), got);
        status.failed()) {
        sound.head.clear();
        return status;
    }
    sound.head.resize(got);
    sound.format = readSoundFormat(sound.head, sound.size);
    const SoundKind kind = sound.format.kind;
    if (kind != SoundKind::oggVorbis && kind != SoundKind::oggOpus && kind != SoundKind::oggFlac) {
        return file.close();
    }
    if (sound.size <= got) {
        readSoundEnd(sound.head, sound.format);
    } else {
        // Its length is the granule position of its last page.
        const std::uint64_t from = sound.size > soundTailSize ? sound.size - soundTailSize : 0;
        std::string tail(sound.size - from, '\0');  // soundTailSize at most
        if (const Status status = platform::setFilePosition(file, from); status.failed()) {
            return status;
        }
        if (const Status status = platform::readBlock(
                file, reinterpret_cast<unsigned char*>(tail.data()), tail.size(), got);
            status.failed()) {
            return status;
        }
        tail.resize(got);
        readSoundEnd(tail, sound.format);
    }
    if (kind == SoundKind::oggVorbis && !sound.format.garbageAfterHeader) {
        // Taken as it is only when it decodes whole, as the player reads it.
        FileBytes bytes{file, sound.size};
        checkVorbis(bytes, sound.format);
        if (bytes.failure().failed()) {
            return bytes.failure();
        }
    }
    return file.close();
}

SoundHead soundHeadOf(std::string_view content)
{
    SoundHead sound;
    sound.kind = platform::FileKind::regular;
    sound.size = content.size();
    sound.head = content.substr(0, soundHeadSize);
    sound.format = readSoundFormat(sound.head, sound.size);
    const SoundKind kind = sound.format.kind;
    if (kind == SoundKind::oggVorbis || kind == SoundKind::oggOpus || kind == SoundKind::oggFlac) {
        // Its length is the granule position of its last page.
        readSoundEnd(content.size() <= sound.head.size()
                         ? std::string_view{sound.head}
                         : content.substr(content.size() - std::min(content.size(), soundTailSize)),
                     sound.format);
    }
    if (kind == SoundKind::oggVorbis && !sound.format.garbageAfterHeader) {
        // Taken as it is only when it decodes whole, as from a file.
        MemoryBytes bytes{content};
        checkVorbis(bytes, sound.format);
    }
    return sound;
}

bool listedAsItIs(const SoundFormat& format)
{
    if (playProblem(format, systemPlayer(platform::isWindows)) != PlayProblem::none) {
        return false;
    }
    return format.kind == SoundKind::oggVorbis ||
           (format.kind == SoundKind::wav && format.formatTag == 1 &&
            (format.bits == 8 || format.bits == 16));
}

std::string whyNotListed(const SoundFormat& format)
{
    const Player player = systemPlayer(platform::isWindows);
    // The player's refusal is asked first: listedAsItIs is false for that case too and would not
    // tell the two reasons apart.
    if (const PlayProblem problem = playProblem(format, player); problem != PlayProblem::none) {
        return playProblemText(format, problem, player);
    }
    if (listedAsItIs(format)) {
        return {};
    }
    // What PlaySound plays beyond the plain formats is not listed: a list
    // goes where the desktop's event sounds play it too.
    return soundFormatText(format) +
           ": PlaySound plays it, but the desktop's event sounds do not, and a list may be "
           "carried between the systems: tonlist lists 8- or 16-bit PCM WAV, which every "
           "login player plays";
}

std::string lengthText(const SoundFormat& format)
{
    const std::optional<double> seconds = soundSeconds(format);
    if (!seconds) {
        return {};
    }
    // A header may declare more seconds than a count of them holds.
    const auto whole = static_cast<long long>(std::floor(std::min(*seconds, 1e15)));
    char text[64];
    static_cast<void>(std::snprintf(text, sizeof text, "%s%lld:%02lld (%.1f s)",
                                    format.framesEstimated ? "about " : "", whole / 60, whole % 60,
                                    *seconds));
    return text;
}

}  // namespace companion
