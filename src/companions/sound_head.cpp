#include "sound_head.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace companion {

Status readSoundHead(std::string_view name, SoundHead& sound)
{
    sound = SoundHead{};
    platform::File file;
    if (const Status status = platform::openRegularForReading(name, file, sound.kind); status.failed()) {
        return status;
    }
    std::uint64_t size = 0;
    if (const Status status = platform::sizeOf(file, size); status.failed()) {
        return status;
    }
    return readSoundHead(file, size, sound);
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
    return file.close();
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

std::string lengthInWords(const SoundFormat& format)
{
    const std::optional<double> seconds = soundSeconds(format);
    if (!seconds) {
        return {};
    }
    const auto whole = static_cast<long long>(std::floor(*seconds));
    char text[64];
    static_cast<void>(std::snprintf(text, sizeof text, "%s%lld:%02lld (%.1f s)",
                                    format.framesEstimated ? "about " : "", whole / 60, whole % 60,
                                    *seconds));
    return text;
}

}  // namespace companion
