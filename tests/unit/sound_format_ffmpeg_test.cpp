/*
 * Feeds short byte strings, built in memory, to the content reader and checks how each is
 * classified, so no encoder, decoder or sound file on disk is needed. Small helpers assemble the
 * length-carrying containers and frames, and a table pairs each head with its expected format and
 * wording. One loop then puts every row through the same questions, near misses included, so that
 * a recognised format and a refusal are held to matching answers.
 */
#include <gtest/gtest.h>

#include <string>

#include "sound/sound_format.h"

namespace {

using namespace std::string_literals;

// Most significant byte first, as MP4 stores its sizes. The braces build the string from four
// chars, so zero bytes are kept.
std::string big32(std::uint32_t value)
{
    return {static_cast<char>(value >> 24U), static_cast<char>(value >> 16U), static_cast<char>(value >> 8U),
            static_cast<char>(value)};
}

// An MP4 box: its size, its type, its body.
std::string box(const std::string& type, const std::string& body)
{
    // The size counts its own four bytes and the type's four: the 20-byte ftyp body below gives
    // 28. `type` must be four characters, or the size is wrong.
    return big32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}

// An ADTS frame header of `length` bytes, the frame's rest zero.
std::string adtsFrame(std::size_t length)
{
    // `length` includes the seven header bytes written below, so it must be at least 7, and under
    // 8192 to fit the 13-bit field.
    std::string frame(length, '\0');
    frame[0] = '\xff';
    frame[1] = '\xf1';
    frame[2] = '\x50';  // AAC LC, 44.1 kHz
    // The length is split over three bytes: two high bits here, eight in the next, three low bits
    // atop the one after. 300 gives 0x80, 0x25, 0x9F.
    frame[3] = static_cast<char>(0x80U | ((length >> 11U) & 0x03U));
    frame[4] = static_cast<char>((length >> 3U) & 0xFFU);
    frame[5] = static_cast<char>(((length & 0x07U) << 5U) | 0x1FU);
    frame[6] = '\xfc';
    return frame;
}

TEST(FfmpegFormats, AreToldFromTheContentAndNamedAsWhatTheyAre)
{
    const std::string ftyp = box("ftyp", "M4A \0\0\0\0M4A mp42isom"s);
    const struct {
        const char* what;
        // Literals holding zero bytes need the `s` suffix, or they would end at the first zero.
        std::string head;
        // Without a moov box the codec stays unknown, hence plain `mp4`; an stsd entry narrows it
        // to AAC or ALAC.
        FfmpegFormat format;
        const char* text;
    } rows[] = {
        {"M4A, its index after the samples", ftyp + box("mdat", std::string(64, '\x21')), FfmpegFormat::mp4,
         "MPEG-4 audio (M4A or MP4) data"},
        {"AAC in M4A", ftyp + box("moov", box("stsd", std::string(8, '\0') + box("mp4a", std::string(28, '\0')))),
         FfmpegFormat::mp4Aac, "AAC in MPEG-4 (M4A) data"},
        {"ALAC in M4A", ftyp + box("moov", box("stsd", std::string(8, '\0') + box("alac", std::string(28, '\0')))),
         FfmpegFormat::mp4Alac, "Apple Lossless (ALAC) in MPEG-4 (M4A) data"},
        {"WMA", "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s + std::string(40, '\x01'),
         FfmpegFormat::asf, "ASF (WMA) data"},
        {"Matroska", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01"s, FfmpegFormat::matroska,
         "Matroska or WebM (MKA, WEBM) data"},
        {"Monkey's Audio", "MAC \x96\x0f"s, FfmpegFormat::ape, "Monkey's Audio (APE) data"},
        {"WavPack", "wvpk\x20\0\0\0"s, FfmpegFormat::wavpack, "WavPack data"},
        {"Musepack 8", "MPCKSH"s, FfmpegFormat::musepack, "Musepack (MPC) data"},
        {"Musepack 7", "MP+\x17"s, FfmpegFormat::musepack, "Musepack (MPC) data"},
        {"True Audio", "TTA1\x01\0"s, FfmpegFormat::tta, "True Audio (TTA) data"},
        {"AMR", "#!AMR\n\x3c"s, FfmpegFormat::amr, "AMR data"},
        {"DSF", "DSD \x1c\0\0\0"s, FfmpegFormat::dsf, "DSD (DSF) data"},
        {"DSDIFF", "FRM8"s + std::string(8, '\0') + "DSD PROP", FfmpegFormat::dsdiff, "DSD (DSDIFF) data"},
        {"RealAudio", ".ra\xFD\0\x04"s, FfmpegFormat::realAudio, "RealAudio data"},
        {"AAC in ADTS frames", adtsFrame(300) + adtsFrame(280) + adtsFrame(290), FfmpegFormat::aacAdts,
         "AAC (ADTS) data"},
        {"one ADTS frame, the whole file", adtsFrame(200), FfmpegFormat::aacAdts, "AAC (ADTS) data"},
        // Not these, whatever they start like.
        {"an ftyp box of size 0", std::string(4, '\0') + "ftypM4A " + std::string(20, '\0'), FfmpegFormat::none,
         "not sound data"},
        {"an ADTS header over other bytes", adtsFrame(300) + std::string(4000, '\x55'), FfmpegFormat::none,
         "not sound data"},
        {"a FORM of another kind", "FRM8"s + std::string(8, '\0') + "JUNK", FfmpegFormat::none, "not sound data"},
        {"text", "MAC and cheese\n"s.substr(0, 3) + "\n", FfmpegFormat::none, "not sound data"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const SoundFormat format = readSoundFormat(row.head);
        EXPECT_EQ(format.ffmpegFormat, row.format);
        EXPECT_EQ(readByFfmpegAlone(format), row.format != FfmpegFormat::none);
        // A row of `none` must come out as `notSound`, not merely as lacking an ffmpeg format.
        EXPECT_EQ(format.kind, row.format != FfmpegFormat::none ? SoundKind::ffmpegOnly : SoundKind::notSound);
        EXPECT_FALSE(libsndfileReads(format));
        EXPECT_FALSE(playsOnEveryPlayer(format));
        // Asked of recognised rows only: both players must object to the format itself.
        if (row.format != FfmpegFormat::none) {
            EXPECT_EQ(playProblem(format, Player::eventSounds), PlayProblem::format);
            EXPECT_EQ(playProblem(format, Player::playSound), PlayProblem::format);
        }
        EXPECT_EQ(soundFormatText(format), row.text);
    }
}

}  // namespace
