// The music formats that libsndfile does not read, told by their content
// alone: what people's music libraries hold (M4A from phones and shops,
// WMA from older players, ...), which the ffmpeg program decodes.

#include <string>
#include <string_view>
#include <utility>

#include "sound/sound_format.h"

namespace {

bool startsWith(std::string_view bytes, std::string_view prefix)
{
    return bytes.substr(0, prefix.size()) == prefix;
}

unsigned byteAt(std::string_view bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

// An ADTS frame header at `at`: the 12-bit sync, layer 0 (which MPEG audio
// never uses), a sampling index in the table; its frame length, or 0.
std::size_t adtsFrameAt(std::string_view head, std::size_t at)
{
    if (head.size() < at + 7 || byteAt(head, at) != 0xFFU || (byteAt(head, at + 1) & 0xF6U) != 0xF0U) {
        return 0;
    }
    if (((byteAt(head, at + 2) >> 2U) & 0x0FU) > 12) {
        return 0;
    }
    const std::size_t length = ((byteAt(head, at + 3) & 0x03U) << 11U) | (byteAt(head, at + 4) << 3U) |
                               (byteAt(head, at + 5) >> 5U);
    return length >= 7 ? length : 0;
}

// An MPEG-4 file's codec, where its sample description lies in the head
// (the movie box may as well come after the samples).
FfmpegFormat mp4Codec(std::string_view head)
{
    const std::size_t description = head.find("stsd");
    if (description == std::string_view::npos) {
        return FfmpegFormat::mp4;
    }
    const std::string_view rest = head.substr(description);
    if (rest.find("alac") != std::string_view::npos) {
        return FfmpegFormat::mp4Alac;
    }
    if (rest.find("mp4a") != std::string_view::npos) {
        return FfmpegFormat::mp4Aac;
    }
    return FfmpegFormat::mp4;
}

FfmpegFormat ffmpegFormatOf(std::string_view head)
{
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp" &&
        (byteAt(head, 0) | byteAt(head, 1) | byteAt(head, 2) | byteAt(head, 3)) != 0) {
        return mp4Codec(head);
    }
    // The ASF header object's GUID.
    if (startsWith(head, std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16))) {
        return FfmpegFormat::asf;
    }
    using Magic = std::pair<std::string_view, FfmpegFormat>;
    static constexpr Magic magics[] = {
        {"\x1A\x45\xDF\xA3", FfmpegFormat::matroska},
        {"MAC ", FfmpegFormat::ape},
        {"wvpk", FfmpegFormat::wavpack},
        {"MPCK", FfmpegFormat::musepack},
        {"MP+", FfmpegFormat::musepack},
        {"TTA1", FfmpegFormat::tta},
        {"#!AMR", FfmpegFormat::amr},
        {"DSD ", FfmpegFormat::dsf},
        {".ra\xFD", FfmpegFormat::realAudio},
    };
    for (const auto& [magic, kind] : magics) {
        if (startsWith(head, magic)) {
            return kind;
        }
    }
    if (startsWith(head, "FRM8") && head.size() >= 16 && head.substr(12, 4) == "DSD ") {
        return FfmpegFormat::dsdiff;
    }
    // Raw AAC has no magic: two frames in a row, or one that is the whole head.
    if (const std::size_t first = adtsFrameAt(head, 0); first > 0) {
        if (adtsFrameAt(head, first) > 0 || (head.size() == first && head.size() < soundHeadSize)) {
            return FfmpegFormat::aacAdts;
        }
    }
    return FfmpegFormat::none;
}

}  // namespace

bool readFfmpegOnlyFormat(std::string_view head, SoundFormat& format)
{
    const FfmpegFormat found = ffmpegFormatOf(head);
    if (found == FfmpegFormat::none) {
        return false;
    }
    format.kind = SoundKind::ffmpegOnly;
    format.ffmpegFormat = found;
    return true;
}

bool readByFfmpegAlone(const SoundFormat& format)
{
    return format.kind == SoundKind::ffmpegOnly;
}

std::string ffmpegFormatText(FfmpegFormat format)
{
    switch (format) {
    case FfmpegFormat::none: break;
    case FfmpegFormat::mp4: return "MPEG-4 audio (M4A or MP4) data";
    case FfmpegFormat::mp4Aac: return "AAC in MPEG-4 (M4A) data";
    case FfmpegFormat::mp4Alac: return "Apple Lossless (ALAC) in MPEG-4 (M4A) data";
    case FfmpegFormat::asf: return "ASF (WMA) data";
    case FfmpegFormat::matroska: return "Matroska or WebM (MKA, WEBM) data";
    case FfmpegFormat::aacAdts: return "AAC (ADTS) data";
    case FfmpegFormat::ape: return "Monkey's Audio (APE) data";
    case FfmpegFormat::wavpack: return "WavPack data";
    case FfmpegFormat::musepack: return "Musepack (MPC) data";
    case FfmpegFormat::tta: return "True Audio (TTA) data";
    case FfmpegFormat::amr: return "AMR data";
    case FfmpegFormat::dsf: return "DSD (DSF) data";
    case FfmpegFormat::dsdiff: return "DSD (DSDIFF) data";
    case FfmpegFormat::realAudio: return "RealAudio data";
    }
    return "music data that ffmpeg reads";
}
