/*
 * Checks what the sound readers make of bytes laid out by hand or made by sox. Each table row goes
 * through the readers into one SoundFormat, first its head, then, in the fuller tables, its tail
 * and its Vorbis decode, and that SoundFormat is then asked which player refuses it and why,
 * whether libsndfile reads it and how long it lasts. Which decoders libsndfile is said to have is
 * an answer shared by the process, so the tests that depend on it set it through a guard object.
 * Two environment variables turn the same tables into files for other suites; without them nothing
 * is written for those.
 */
#include "sound/sound_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "sound/sndfile_decoders.h"
#include "sound_fixtures.h"
#include "temp_folder.h"
#include "sound/vorbis_check.h"

namespace {

using namespace std::string_literals;

// With ROTATION_SOUND_ROWS naming a folder, each row that is a whole file
// is written there as row-N, and listed in its verdicts.tsv with whether
// the desktop's event sounds take it as it is, whether libsndfile reads it
// and whether PlaySound takes it: what the suite plays through libcanberra
// and PlaySound and compares with what is heard (test_verdicts and
// test_windows).
void offerRow(std::size_t index, std::string_view what, std::string_view bytes, const SoundFormat& format)
{
    // Read anew for each row, so an ordinary run, with the variable unset, costs one lookup and
    // writes nothing.
    const char* folder = std::getenv("ROTATION_SOUND_ROWS");
    if (folder == nullptr) {
        return;
    }
    // The number is the row's place in its table, so a row put in the middle renames the files of
    // all rows after it. The same name opens the row's line in verdicts.tsv and ties the two
    // together.
    const std::string name = "row-" + std::to_string(index);
    std::ofstream out(std::string{folder} + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Opened to append because each row opens it afresh: truncating would leave the last row alone
    // in it. Lines of an earlier run in the same folder therefore stay above the new ones.
    std::ofstream verdicts(std::string{folder} + "/verdicts.tsv", std::ios::app);
    // Five columns split by tabs: file name, row name, event sounds, libsndfile, PlaySound. A
    // reader of the file goes by this order, as no heading is written, and a row name must hold no
    // tab.
    verdicts << name << '\t' << what << '\t'
             << (playProblem(format, Player::eventSounds) == PlayProblem::none ? "taken" : "left out") << '\t'
             << (libsndfileReads(format) ? "converted" : "unread") << '\t'
             << (playProblem(format, Player::playSound) == PlayProblem::none ? "taken" : "left out") << '\n';
    // A gtest ASSERT returns from the function it stands in, which is why this helper returns
    // void. A failed write marks the test as failed but ends this call alone; the row's own checks
    // still run.
    ASSERT_TRUE(out.good() && verdicts.good()) << name;
}

// Bytes in memory, as libvorbisfile reads them.
class StringBytes final : public SoundBytes {
public:
    // Keeps a view and copies nothing, so the bytes given must outlive this object. In
    // formatOfFile both last no longer than the call.
    explicit StringBytes(std::string_view bytes) : bytes_(bytes) {}
    bool readAt(std::uint64_t at, unsigned char* into, std::size_t size, std::size_t& got) override
    {
        // A read at or past the end gives no bytes instead of calling substr with a start past the
        // end, which would throw. Near the end substr shortens the part: 10 bytes asked for at 95
        // of 100 give 5.
        const std::string_view part = at < bytes_.size() ? bytes_.substr(at, size) : "";
        std::copy(part.begin(), part.end(), into);
        got = part.size();
        // The end of the bytes is told by a count of 0, not by false. False is left to mean a read
        // that failed, which bytes in memory have no way to do.
        return true;
    }
    [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }

private:
    std::string_view bytes_;
};

// The format of a whole file, as the companions read it: its head, its
// tail and, for Ogg Vorbis, its decode.
SoundFormat formatOfFile(std::string_view bytes, std::uint64_t size)
{
    // The reader gets at most the first soundHeadSize bytes, yet is told the size of the whole
    // file, because a chunk's claimed size is judged against the file and not against the head. A
    // row may claim a size far beyond the bytes it holds, and so stand for a large file by its
    // head alone.
    SoundFormat format = readSoundFormat(bytes.substr(0, soundHeadSize), size);
    // The tail adds to the format that the head gave, so this comes second. Bytes no longer than
    // soundTailSize are passed whole: without the test, the unsigned subtraction would wrap and
    // substr would throw.
    readSoundEnd(bytes.substr(bytes.size() > soundTailSize ? bytes.size() - soundTailSize : 0), format);
    // The decode needs the whole stream, so it is left out when the claimed size differs from the
    // bytes at hand. It is also left out when the head already showed garbage behind the Vorbis
    // header, which keeps that finding as the reason a player is told.
    if (format.kind == SoundKind::oggVorbis && !format.garbageAfterHeader && size == bytes.size()) {
        StringBytes whole{bytes};
        checkVorbis(whole, format);
    }
    return format;
}

// With ROTATION_SOUND_SEEDS naming a folder, each row's bytes are written
// there, named after the row: the seeds of the fuzz target over these
// readers (tests/fuzz/corpus/sound_format), made from this table.
void offerSeed(std::string_view what, std::string_view bytes)
{
    // A variable of its own, apart from the one for rows, so that seeds can be made without the
    // playable files and the other way round.
    const char* folder = std::getenv("ROTATION_SOUND_SEEDS");
    if (folder == nullptr) {
        return;
    }
    std::string name;
    // Letters and digits stay and anything else becomes an underscore, so "24-bit PCM" is written
    // as 24_bit_pcm. Setting bit 0x20 turns a capital into its small letter (0x50 to 0x70) and
    // leaves digits as they are, since 0x30 to 0x39 have that bit already. Names that differ in
    // case or punctuation alone would land in one file, the later over the earlier.
    for (const char c : what) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += kept ? static_cast<char>(c | 0x20) : '_';
    }
    std::ofstream out(std::string{folder} + "/" + name, std::ios::binary);
    // Cut a little beyond the head, so a seed of a long file stays small and still has bytes past
    // the point where the head reader stops.
    const std::string_view kept = bytes.substr(0, soundHeadSize + 64);
    out.write(kept.data(), static_cast<std::streamsize>(kept.size()));
    ASSERT_TRUE(out.good()) << name;
}

// A WAV head: RIFF, WAVE, optional chunks before "fmt ", then the format.
std::string wave(std::uint16_t tag, std::uint16_t bits, const std::string& before = {},
                 std::uint16_t channels = 2, std::uint32_t rate = 44100)
{
    // 16 bits in 2 channels give 2 * 16 / 8 = 4 bytes a frame, and at 44100 Hz a byte rate of
    // 176400. With 0 channels it is 0, and the header then tells of no channels while data still
    // follows.
    const std::uint32_t frameBytes = std::uint32_t{channels} * bits / 8;
    std::string fmt = little(tag, 2) + little(channels, 2) + little(rate, 4) +
                      little(rate * frameBytes, 4) + little(frameBytes, 2) + little(bits, 2);
    // Data of 4096 frames (of four bytes where a frame is less), long
    // enough to be heard.
    const std::uint32_t data = 4096 * std::max<std::uint32_t>(frameBytes, 4);
    // Without `before` the fields fall at fixed places: "fmt " at 12, its 16 bytes at 20, "data"
    // at 36 and the samples at 44. The tests cut and patch by these offsets. Anything in `before`
    // pushes them back by its length.
    const std::string body = "WAVE" + before + "fmt " + little(16, 4) + fmt + "data" + little(data, 4) +
                             std::string(data, '\x11');
    // A RIFF size counts what follows the size field, from "WAVE" on, so it is 8 less than the
    // length of the file.
    return "RIFF" + little(body.size(), 4) + body;
}

// Each row is judged by its bytes alone: no file name is passed to the reader, so text that
// someone named .wav is still not sound.
TEST(SoundFormat, IsReadFromTheContent)
{
    const std::string extensible = [] {
        // The 16 format bytes at offset 20 are kept and 24 are put after them: extension size 22,
        // 16 valid bits, speaker mask 3, sub-format tag 3 and the 14 remaining bytes of the
        // sub-format's identifier. The outer tag stays 0xFFFE, so the word "float" in the row's
        // text can come from the inner tag alone.
        std::string head = wave(0xFFFE, 16);
        // Widen "fmt " to 40 bytes and give the sub-format's tag: float.
        head = "RIFF" + little(1000, 4) + "WAVEfmt " + little(40, 4) + head.substr(20, 16) +
               little(22, 2) + little(16, 2) + little(3, 4) + little(3, 2) + std::string(14, 'x');
        return head;
    }();
    // Strings with zero bytes inside are built with the s suffix or an explicit length, because a
    // plain literal ends at its first zero. The oversized chunk claims 0xFFFFFFF0 bytes from
    // offset 20: summed in 32 bits that would wrap to 4 and point back into the header, while the
    // row expects a file cut short. A file that ends before its format is told apart from one that
    // is no sound at all, and an empty file counts as the latter.
    const struct {
        const char* what;
        std::string head;
        SoundKind kind;
        bool everywhere;  // every player plays it
        bool linux;       // the desktop's event sounds play it
        const char* text;
    } rows[] = {
        {"16-bit PCM", wave(1, 16), SoundKind::wav, true, true, "16-bit PCM WAV, 2 channels, 44100 Hz"},
        {"8-bit PCM", wave(1, 8, {}, 1, 8000), SoundKind::wav, true, true, "8-bit PCM WAV, 1 channel, 8000 Hz"},
        {"24-bit PCM", wave(1, 24), SoundKind::wav, false, false, "24-bit PCM WAV, 2 channels, 44100 Hz"},
        {"32-bit float", wave(3, 32), SoundKind::wav, false, false, "32-bit float WAV, 2 channels, 44100 Hz"},
        {"extensible float", extensible, SoundKind::wav, false, false, "16-bit float WAV, 2 channels, 44100 Hz"},
        {"a LIST chunk first", wave(1, 16, "LIST" + little(6, 4) + "abcdef"),
         SoundKind::wav, true, true, "16-bit PCM WAV, 2 channels, 44100 Hz"},
        // A header alone is no stream known to decode whole.
        {"Ogg Vorbis", oggPage("\x01vorbis"s + little(0, 4) + "\x02"s + little(44100, 4) + std::string(13, '\0')) +
                           oggPage("\x03vorbis comments", 1),
         SoundKind::oggVorbis, false, false, "Ogg Vorbis data"},
        {"Opus", oggPage("OpusHead\1\2"s), SoundKind::oggOpus, false, false, "Opus data"},
        {"FLAC in Ogg", oggPage("\x7f" "FLAC\1\0\0\1"s), SoundKind::oggFlac, false, false, "FLAC data in Ogg"},
        {"Ogg of another codec", oggPage("\x80theora\0\0"s), SoundKind::oggOther, false, false, "Ogg data of another codec"},
        {"FLAC", std::string("fLaC\0\0\0\x22", 8) + std::string(34, '\0'), SoundKind::flac, false, false, "FLAC data"},
        {"MP3", std::string("\xff\xfb\x90\x64", 4) + std::string(100, '\0'), SoundKind::mp3, false, false, "MP3 data"},
        {"MP3 behind ID3", std::string("ID3\4\0\0\0\0\0\x0a", 10) + std::string(10, 'T') +
                               std::string("\xff\xfb\x90\x64", 4),
         SoundKind::mp3, false, false, "MP3 data"},
        {"text named .wav", "hello, this is not a sound\n", SoundKind::notSound, false, false, "not sound data"},
        {"RIFF of another form", "RIFF" + little(4, 4) + "AVI LIST", SoundKind::notSound, false, false, "not sound data"},
        {"a WAV cut in its format", wave(1, 16).substr(0, 30), SoundKind::truncated, false, false,
         "a sound file cut short before its format"},
        {"a WAV that is only its RIFF", "RIFF", SoundKind::truncated, false, false,
         "a sound file cut short before its format"},
        {"a WAV that lies: no channels", wave(1, 16, {}, 0), SoundKind::notSound, false, false, "not sound data"},
        {"a chunk size past the end", "RIFF" + little(1000, 4) + "WAVE" + "JUNK" + little(0xFFFFFFF0U, 4),
         SoundKind::truncated, false, false, "a sound file cut short before its format"},
        {"empty", "", SoundKind::notSound, false, false, "not sound data"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The prefix keeps these seeds apart from those of the next table, which has rows of the
        // same names, such as "16-bit PCM".
        offerSeed(std::string{"content "} + row.what, row.head);
        // The head reader is called alone here, with no tail and no decode, so the Ogg Vorbis row
        // comes out as not played: nothing has yet shown that it decodes.
        const SoundFormat format = readSoundFormat(row.head.substr(0, soundHeadSize), row.head.size());
        EXPECT_EQ(format.kind, row.kind);
        EXPECT_EQ(playsOnEveryPlayer(format), row.everywhere);
        EXPECT_EQ(playProblem(format, Player::eventSounds) == PlayProblem::none, row.linux);
        EXPECT_EQ(soundFormatText(format), row.text);
    }
}

// Each row a header as the players were measured to read it: what the
// reader calls it, what keeps each player from playing it, and whether
// libsndfile reads it for a copy.
// Answers `decoders` for what the linked libsndfile has while it lives.
class AnsweredDecoders {
public:
    // Takes a copy, so a caller may change its own LibsndfileDecoders afterwards without changing
    // the answer in force.
    explicit AnsweredDecoders(const LibsndfileDecoders& decoders) : decoders_(decoders)
    {
        // The address of the member is handed over, so the answer is good for as long as this
        // object stays alive and in its place.
        answerLibsndfileDecodersForTest(&decoders_);
    }
    // A copy would have a destructor of its own, and the first of the two to end would withdraw
    // the answer while the other still counted on it.
    AnsweredDecoders(const AnsweredDecoders&) = delete;
    AnsweredDecoders& operator=(const AnsweredDecoders&) = delete;
    // Clears the answer and does not bring back an earlier one, so guards do not nest: when an
    // inner one ends, the outer one's answer is gone too.
    ~AnsweredDecoders() { answerLibsndfileDecodersForTest(nullptr); }

private:
    LibsndfileDecoders decoders_;
};

// Byte strings go in and five answers come out for each: the text, one problem for each player,
// whether libsndfile reads it and its length. A player names one problem even where several hold,
// so the rows also fix which is told first. Data of 250 frames placed before the format chunk, for
// one, is told as misplaced and not as too short.
TEST(SoundFormat, EachPlayerReadsTheHeaderAsMeasured)
{
    // The table is of the rule, whatever this build's libsndfile lacks.
    const AnsweredDecoders every{LibsndfileDecoders{}};
    using P = PlayProblem;
    // Each row starts from a WAV that plays and changes one or two things, so a refusal can be
    // laid to the change. At 4 bytes a frame, 40000 bytes are 10000 frames, or about 0.23 s at
    // 44100 Hz. A HandWav left as it is has 1000 bytes, or 250 frames, too short to be taken.
    const auto wav = [](auto change) {
        HandWav made;
        made.dataBytes = 40000;  // long enough to be heard
        change(made);
        return made.bytes();
    };
    // An identification header: version 0, 2 channels, 44100 Hz, then zeros. It is enough to name
    // the stream as Vorbis, but the pages made from it hold no sound to decode.
    const std::string vorbisId = "\x01vorbis"s + little(0, 4) + "\x02"s + little(44100, 4) + std::string(13, '\0');
    const std::string vorbis = oggPage(vorbisId) + oggPage("\x03vorbis comments", 1);
    // The length comes from the frame count in COMM, 22050 / 44100 = 0.5 s, as the SSND chunk
    // holds no samples. In the rate, exponent 0x400E less the bias 16383 is 15, which makes the
    // leading mantissa bits 0xAC44 worth exactly 44100.
    const std::string aiff = "FORM" + big(46 + 8, 4) + "AIFF" + "COMM" + big(18, 4) + big(2, 2) +
                             big(22050, 4) + big(16, 2) +
                             // 44100 as an 80-bit extended number
                             "\x40\x0e\xac\x44"s + std::string(6, '\0') + "SSND" + big(8, 4) + std::string(8, '\0');
    // The fields are big-endian: header of 24 bytes, 16000 bytes of data, encoding 3 for 16-bit
    // PCM, 8000 Hz, 1 channel. That is 8000 frames, or 1 s.
    const std::string au = ".snd" + big(24, 4) + big(16000, 4) + big(3, 4) + big(8000, 4) + big(1, 4) +
                           std::string(16000, '\0');
    // The packed word holds 20 bits of rate, 3 of channels less one, 5 of bits less one, and the
    // top 4 of a 36-bit frame count, hence the shifts by 12, 9 and 4 and the stored 1 and 15.
    // 96000 frames at 48000 Hz give the 2 s in the table. The block has 34 bytes, the 0x22 of its
    // header.
    const std::string streamInfo = "fLaC\x00\x00\x00\x22"s + big(4096, 2) + big(4096, 2) + big(0, 3) + big(0, 3) +
                                   // 48000 Hz, 2 channels, 16 bits, 96000 frames
                                   big((48000ULL << 12U) | (1U << 9U) | (15U << 4U), 4) + big(96000, 4) +
                                   std::string(16, '\0');
    // A heard WAV's bytes with `bytes` put over those at `at`.
    const auto patched = [&wav](std::size_t at, const std::string& bytes, auto change) {
        // Writes over as many bytes as it is given, so the length and all later offsets stay. The
        // offsets used are those of a WAV with nothing before its format: 4 for the RIFF size, 28
        // for the byte rate, 32 for the block alignment and 59 for the last byte of an extensible
        // sub-format.
        std::string made = wav(change);
        return made.replace(at, bytes.size(), bytes);
    };
    // A heard WAV whose format chunk is of `size` bytes, zeros after its 16,
    // the RIFF size grown with it.
    const auto formatOf = [&wav](std::uint32_t size) {
        // `size` must be at least 16, as the count of zeros is an unsigned difference. For 17 the
        // chunk gets one zero and then a pad byte that its size does not count, so the data chunk
        // still starts at an even offset.
        const std::string made = wav([](HandWav&) {});
        const std::string body = "WAVEfmt " + little(size, 4) + made.substr(20, 16) + std::string(size - 16, '\0') +
                                 (size % 2 != 0 ? "\0"s : ""s) + made.substr(36);
        return "RIFF" + little(body.size(), 4) + body;
    };
    // A W64 file whose first chunk claims `size` bytes.
    const auto w64Chunk = [](std::uint64_t size) {
        // The chunk starts at offset 40, behind two 16-byte identifiers and an 8-byte size. A
        // claim of 2^64 - 1 would make its end wrap to 39, back inside the header. A claim of 2^64
        // - 56 ends at 2^64 - 16 without wrapping, but adding a further 24-byte chunk header
        // wraps. Both must read as a file cut short, with no endless walk and no read out of
        // bounds.
        return "riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00"s + little(200, 8) +
               "wave\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a"s + "junk" + std::string(12, '\0') +
               little(size, 8) + std::string(100, '\0');
    };
    // MPEG-1 Layer III, 128 kbit/s, 44100 Hz, stereo: 417-byte frames; the
    // first holds a Xing header counting 100 frames.
    const std::string frame = "\xff\xfb\x90\x00"s + std::string(413, '\0');
    std::string xing = frame;
    // In MPEG-1 stereo the Xing mark lies behind the 4-byte header and 32 bytes of side
    // information, at 36. The flag 1 says that a frame count follows. It overwrites zeros, so the
    // frame keeps its 417 bytes. With 100 frames declared the length is 100 * 1152 / 44100, about
    // 2.6 s, though two frames follow.
    xing.replace(4 + 32, 12, "Xing" + big(1, 4) + big(100, 4));
    // Many rows stand in pairs on either side of a limit. A sound needs both 1,024 frames and 50
    // ms: at 8000 Hz, 1,023 frames are refused though they last 128 ms, and at 44100 Hz, 2,204 are
    // refused, being just under 50 ms, where 2,205 pass. For the RIFF size, 0x3FFFFFC passes and
    // 0x4000000 does not. A rate of 8000 or 192000 Hz is taken, one of 7999 or 192001 is not.
    const struct {
        const char* what;
        // Lengths in the header and in the file are set apart on purpose in many rows: HandWav's
        // dataBytes is what is really there, and its dataSize is what the chunk claims.
        std::string bytes;
        // A size other than 0 makes the row the head of a larger file: its end and its length are
        // judged by this number, and it is not offered as a file to play, since the bytes are not
        // all there.
        std::uint64_t fileSize;  // 0: the bytes' own size
        const char* text;
        // The two players differ in places, and each has its own column for that. 24-bit PCM cut
        // inside its data is a format problem to the event sounds, while PlaySound, which takes 24
        // bits, gets as far as the data that runs past the end.
        PlayProblem eventSounds;
        PlayProblem playSound;
        // This can be true where both players refuse, which is what makes a converted copy worth
        // having. Among the rows it is false for what is not sound or is cut before its format,
        // for AU of encoding 0 and for Ogg of an unknown codec.
        bool libsndfile;
        // Counted from what the file holds, not from what it claims: 30001 bytes left of 40000
        // give 7500 whole frames. Compressed WAVs go by the byte rate. For RF64 the size comes
        // from its ds64 chunk, 1000 bytes or 250 frames, in place of the 0xFFFFFFFF in the data
        // chunk. The two huge rows use 2^64 - 2048 frames, the largest double below 2^64.
        double seconds;  // -1: not told
    } rows[] = {
        {"16-bit PCM", wav([](HandWav&) {}), 0, "16-bit PCM WAV, 2 channels, 44100 Hz", P::none, P::none, true, 10000.0 / 44100},
        {"8-bit PCM", wav([](HandWav& w) { w.bits = 8; w.channels = 1; w.rate = 8000; }), 0,
         "8-bit PCM WAV, 1 channel, 8000 Hz", P::none, P::none, true, 40000.0 / 8000},
        {"24-bit PCM", wav([](HandWav& w) { w.bits = 24; w.dataBytes = 48000; }), 0,
         "24-bit PCM WAV, 2 channels, 44100 Hz", P::format, P::none, true, 8000.0 / 44100},
        {"32-bit PCM", wav([](HandWav& w) { w.bits = 32; }), 0, "32-bit PCM WAV, 2 channels, 44100 Hz", P::format, P::none, true, 5000.0 / 44100},
        {"32-bit float", wav([](HandWav& w) { w.tag = 3; w.bits = 32; }), 0, "32-bit float WAV, 2 channels, 44100 Hz", P::format, P::none, true, 5000.0 / 44100},
        {"A-law", wav([](HandWav& w) { w.tag = 6; w.bits = 8; }), 0, "A-law WAV, 2 channels, 44100 Hz", P::format, P::none, true, 20000.0 / 44100},
        {"mu-law", wav([](HandWav& w) { w.tag = 7; w.bits = 8; }), 0, "mu-law WAV, 2 channels, 44100 Hz", P::format, P::none, true, 20000.0 / 44100},
        {"MS ADPCM", wav([](HandWav& w) { w.tag = 2; w.bits = 4; }), 0, "MS ADPCM WAV, 2 channels, 44100 Hz", P::format, P::none, true, 40000.0 / 88200},
        {"IMA ADPCM", wav([](HandWav& w) { w.tag = 0x11; w.bits = 4; }), 0, "IMA ADPCM WAV, 2 channels, 44100 Hz", P::format, P::none, true, 40000.0 / 88200},
        {"GSM 6.10", wav([](HandWav& w) { w.tag = 0x31; w.bits = 1; w.channels = 1; w.rate = 8000; }), 0,
         "GSM 6.10 WAV, 1 channel, 8000 Hz", P::format, P::format, true, 40000.0 / 8000},
        {"6 channels under the plain tag", wav([](HandWav& w) { w.channels = 6; w.dataBytes = 48000; }), 0,
         "16-bit PCM WAV, 6 channels, 44100 Hz", P::none, P::none, true, 4000.0 / 44100},
        {"7 channels under the plain tag", wav([](HandWav& w) { w.channels = 7; w.dataBytes = 56000; }), 0,
         "16-bit PCM WAV, 7 channels, 44100 Hz", P::channels, P::channels, true, 4000.0 / 44100},
        {"8 channels under the plain tag", wav([](HandWav& w) { w.channels = 8; w.dataBytes = 64000; }), 0,
         "16-bit PCM WAV, 8 channels, 44100 Hz", P::channels, P::channels, true, 4000.0 / 44100},
        {"8 channels, extensible, a speaker each", wav([](HandWav& w) { w.channels = 8; w.extensible = true; w.channelMask = 0x63F; w.dataBytes = 64000; }), 0,
         "16-bit PCM WAV, 8 channels, 44100 Hz", P::none, P::none, true, 4000.0 / 44100},
        {"7 channels, extensible, a speaker each", wav([](HandWav& w) { w.channels = 7; w.extensible = true; w.channelMask = 0x13F; w.dataBytes = 56000; }), 0,
         "16-bit PCM WAV, 7 channels, 44100 Hz", P::none, P::none, true, 4000.0 / 44100},
        {"8 channels, extensible, no speakers named", wav([](HandWav& w) { w.channels = 8; w.extensible = true; w.dataBytes = 64000; }), 0,
         "16-bit PCM WAV, 8 channels, 44100 Hz", P::channels, P::channels, true, 4000.0 / 44100},
        {"8 channels, extensible, six speakers named", wav([](HandWav& w) { w.channels = 8; w.extensible = true; w.channelMask = 0x3F; w.dataBytes = 64000; }), 0,
         "16-bit PCM WAV, 8 channels, 44100 Hz", P::channels, P::channels, true, 4000.0 / 44100},
        {"7 channels, extensible, eight speakers named", wav([](HandWav& w) { w.channels = 7; w.extensible = true; w.channelMask = 0xFF; w.dataBytes = 56000; }), 0,
         "16-bit PCM WAV, 7 channels, 44100 Hz", P::channels, P::channels, true, 4000.0 / 44100},
        {"6 channels, extensible, no speakers named", wav([](HandWav& w) { w.channels = 6; w.extensible = true; w.dataBytes = 48000; }), 0,
         "16-bit PCM WAV, 6 channels, 44100 Hz", P::none, P::none, true, 4000.0 / 44100},
        {"9 channels, extensible", wav([](HandWav& w) { w.channels = 9; w.extensible = true; w.channelMask = 0x1FF; w.dataBytes = 72000; }), 0,
         "16-bit PCM WAV, 9 channels, 44100 Hz", P::channels, P::channels, true, 4000.0 / 44100},
        {"16 channels", wav([](HandWav& w) { w.channels = 16; w.dataBytes = 128000; }), 0,
         "16-bit PCM WAV, 16 channels, 44100 Hz", P::channels, P::channels, true, 4000.0 / 44100},
        {"300 channels", wav([](HandWav& w) { w.channels = 300; w.dataBytes = 6000; }), 0,
         "16-bit PCM WAV, 300 channels, 44100 Hz", P::channels, P::channels, true, 10.0 / 44100},
        {"65,535 channels", wav([](HandWav& w) { w.channels = 65535; w.dataBytes = 0; w.dataSize = 131070; }), 0,
         "16-bit PCM WAV, 65535 channels, 44100 Hz", P::channels, P::channels, true, 0},
        {"4,294,967,295 Hz", wav([](HandWav& w) { w.rate = 4294967295U; }), 0,
         "16-bit PCM WAV, 2 channels, 4294967295 Hz", P::rate, P::rate, true, 10000.0 / 4294967295.0},
        {"1 Hz", wav([](HandWav& w) { w.rate = 1; }), 0, "16-bit PCM WAV, 2 channels, 1 Hz", P::rate, P::rate, true, 10000},
        {"7,999 Hz", wav([](HandWav& w) { w.rate = 7999; }), 0, "16-bit PCM WAV, 2 channels, 7999 Hz", P::rate, P::rate, true, 10000.0 / 7999},
        {"192,000 Hz", wav([](HandWav& w) { w.rate = 192000; }), 0, "16-bit PCM WAV, 2 channels, 192000 Hz", P::none, P::none, true, 10000.0 / 192000},
        {"192,001 Hz", wav([](HandWav& w) { w.rate = 192001; }), 0, "16-bit PCM WAV, 2 channels, 192001 Hz", P::rate, P::rate, true, 10000.0 / 192001},
        {"12 valid bits of 16, extensible", wav([](HandWav& w) { w.extensible = true; w.validBits = 12; }), 0,
         "16-bit PCM WAV (12 valid bits), 2 channels, 44100 Hz", P::none, P::validBits, true, 10000.0 / 44100},
        {"a byte rate of 1 and a size whose frames no count holds",
         wav([](HandWav& w) { w.tag = 0x31; w.bits = 1; w.channels = 1; w.rate = 4294967295U; w.dataSize = 0xFFFFFFFF; })
             .replace(28, 4, little(1, 4)),
         UINT64_MAX - 1, "GSM 6.10 WAV, 1 channel, 4294967295 Hz", P::format, P::format, true, 18446744073709549568.0 / 4294967295.0},
        {"no data chunk", wav([](HandWav& w) { w.dataChunk = false; }), 0, "16-bit PCM WAV, 2 channels, 44100 Hz",
         P::noData, P::noData, true, -1},
        {"a data chunk of size 0", wav([](HandWav& w) { w.dataBytes = 0; }), 0, "16-bit PCM WAV, 2 channels, 44100 Hz",
         P::emptyData, P::emptyData, true, 0},
        {"a data chunk of size 0xFFFFFFFF", wav([](HandWav& w) { w.dataSize = 0xFFFFFFFF; }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::unknownDataSize, P::unknownDataSize, true, 10000.0 / 44100},
        {"a data chunk past the end", wav([](HandWav& w) { w.dataSize = 100000; }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::dataPastEnd, P::dataPastEnd, true, 10000.0 / 44100},
        {"a chunk before the data past the end", wav([](HandWav& w) { w.before = "JUNK" + little(0xFFFFFFF0U, 4); }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::chunkPastEnd, P::chunkPastEnd, true, -1},
        {"an odd chunk, padded", wav([](HandWav& w) { w.before = "JUNK" + little(3, 4) + "abc" + '\0'; }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::oddChunk, P::oddChunk, true, 10000.0 / 44100},
        {"an odd chunk, unpadded", wav([](HandWav& w) { w.before = "JUNK" + little(3, 4) + "abc"; }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::oddChunk, P::oddChunk, true, 10000.0 / 44100},
        {"an odd chunk, unpadded, the data's size printable", wav([](HandWav& w) { w.before = "JUNK" + little(3, 4) + "abc"; w.dataBytes = 0x4444; }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::oddChunk, P::oddChunk, true, 0x1111 / 44100.0},
        {"an odd chunk, padded with a printable byte", wav([](HandWav& w) { w.before = "JUNK" + little(3, 4) + "abcd"; }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::oddChunk, P::oddChunk, true, 10000.0 / 44100},
        {"an even LIST chunk", wav([](HandWav& w) { w.before = "LIST" + little(4, 4) + "INFO"; }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::none, P::none, true, 10000.0 / 44100},
        {"odd data, 16-bit mono", wav([](HandWav& w) { w.channels = 1; w.dataBytes = 201; }), 0,
         "16-bit PCM WAV, 1 channel, 44100 Hz", P::partialFrame, P::partialFrame, true, 100.0 / 44100},
        {"odd data, 8-bit mono", wav([](HandWav& w) { w.channels = 1; w.bits = 8; w.dataBytes = 40001; }), 0,
         "8-bit PCM WAV, 1 channel, 44100 Hz", P::none, P::none, true, 40001.0 / 44100},
        {"data of less than a frame", wav([](HandWav& w) { w.dataBytes = 3; }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::holdsNothing, P::holdsNothing, true, 0},
        // The set taken as it is, condition by condition.
        {"two format chunks", wav([](HandWav& w) { w.before = "fmt " + little(16, 4) + HandWav{}.bytes().substr(20, 16); }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::formatChunks, P::formatChunks, true, 10000.0 / 44100},
        // The players go by the first format chunk; libsndfile refuses
        // two, and the build's own plain PCM reader converts it.
        {"two format chunks, the first 8-bit mono",
         wav([](HandWav& w) { w.bits = 8; w.channels = 1; w.before = "fmt " + little(16, 4) + HandWav{}.bytes().substr(20, 16); }),
         0, "8-bit PCM WAV, 1 channel, 44100 Hz", P::formatChunks, P::formatChunks, true, 40000.0 / 44100},
        // A file cut inside its data plays what it holds.
        {"a file cut inside its data", wav([](HandWav&) {}).substr(0, 44 + 30001), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::dataPastEnd, P::dataPastEnd, true, 7500.0 / 44100},
        {"24-bit PCM, a file cut inside its data", wav([](HandWav& w) { w.bits = 24; w.dataBytes = 48000; }).substr(0, 44 + 30000),
         0, "24-bit PCM WAV, 2 channels, 44100 Hz", P::format, P::dataPastEnd, true, 5000.0 / 44100},
        {"a format chunk of 18 bytes", formatOf(18), 0, "16-bit PCM WAV, 2 channels, 44100 Hz", P::none, P::none, true,
         10000.0 / 44100},
        {"a format chunk of 20 bytes", formatOf(20), 0, "16-bit PCM WAV, 2 channels, 44100 Hz", P::formatChunkSize,
         P::formatChunkSize, true, 10000.0 / 44100},
        {"a format chunk of 17 bytes, padded", formatOf(17), 0, "16-bit PCM WAV, 2 channels, 44100 Hz",
         P::formatChunkSize, P::formatChunkSize, true, 10000.0 / 44100},
        {"IMA ADPCM of a 20-byte format chunk",
         [&formatOf] {
             // Built on the plain PCM header, so the byte rate stays 176400 and the row's length
             // is 40000 / 176400, about 0.23 s. Only the tag at 20 and the bits at 34 change. The
             // same 20-byte chunk is refused for PCM, so this row shows that the size rule goes by
             // the format.
             std::string made = formatOf(20);
             return made.replace(20, 2, little(0x11, 2)).replace(34, 2, little(4, 2));
         }(),
         0, "IMA ADPCM WAV, 2 channels, 44100 Hz", P::format, P::none, true, 40000.0 / (44100 * 4)},
        {"a format chunk of 40 bytes, not extensible", formatOf(40), 0, "16-bit PCM WAV, 2 channels, 44100 Hz",
         P::formatChunkSize, P::formatChunkSize, true, 10000.0 / 44100},
        {"extensible, a sub-format GUID not PCM's", patched(20 + 40 - 1, "\x72", [](HandWav& w) { w.extensible = true; }),
         0, "16-bit PCM WAV, 2 channels, 44100 Hz", P::subFormat, P::subFormat, true, 10000.0 / 44100},
        {"a block alignment that is not the frame's", patched(32, little(2, 2), [](HandWav&) {}), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::frameSize, P::frameSize, true, 20000.0 / 44100},
        {"mu-law of 0 bits", wav([](HandWav& w) { w.tag = 7; w.bits = 0; }), 0, "mu-law WAV, 2 channels, 44100 Hz",
         P::format, P::frameSize, true, -1},
        {"a byte rate that is not the frames'", patched(28, little(44100, 4), [](HandWav&) {}), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::frameSize, P::frameSize, true, 10000.0 / 44100},
        {"a chunk of size 0 before the data", wav([](HandWav& w) { w.before = "JUNK" + little(0, 4); }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::emptyChunk, P::emptyChunk, true, 10000.0 / 44100},
        {"the data chunk before the format chunk",
         [] {
             // An unchanged HandWav has its format chunk at 12, 24 bytes with its header, and its
             // data chunk from 36 to the end. The two parts are taken from there and joined the
             // other way round.
             const std::string made = HandWav{}.bytes();
             const std::string body = "WAVE" + made.substr(36) + made.substr(12, 24);
             // The size is worked out again from the new body, so that the order of the chunks is
             // the one thing wrong with the file.
             return "RIFF" + little(body.size(), 4) + body;
         }(),
         0, "16-bit PCM WAV, 2 channels, 44100 Hz", P::dataBeforeFormat, P::dataBeforeFormat, true, 250.0 / 44100},
        {"a RIFF size of 0", patched(4, little(0, 4), [](HandWav&) {}), 0, "16-bit PCM WAV, 2 channels, 44100 Hz",
         P::riffSize, P::riffSize, true, 10000.0 / 44100},
        {"a RIFF size a byte short of the file", wav([](HandWav&) {}) + "x", 0, "16-bit PCM WAV, 2 channels, 44100 Hz",
         P::riffSize, P::riffSize, true, 10000.0 / 44100},
        {"a RIFF size past the file", patched(4, little(40036 + 2, 4), [](HandWav&) {}), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::riffSize, P::riffSize, true, 10000.0 / 44100},
        // The head of a file of 64 MiB less 4 bytes plays; of 64 MiB, not.
        {"a RIFF size of 0x3FFFFFC", patched(4, little(0x3FFFFFC, 4), [](HandWav& w) { w.dataSize = 0x3FFFFFC - 36; }),
         0x3FFFFFC + 8, "16-bit PCM WAV, 2 channels, 44100 Hz", P::none, P::none, true, (0x3FFFFFC - 36) / 4.0 / 44100.0},
        {"a RIFF size of 64 MiB", patched(4, little(0x4000000, 4), [](HandWav& w) { w.dataSize = 0x4000000 - 36; }),
         0x4000000 + 8, "16-bit PCM WAV, 2 channels, 44100 Hz", P::riffSize, P::riffSize, true, (0x4000000 - 36) / 4.0 / 44100.0},
        {"1,023 frames at 8000 Hz", wav([](HandWav& w) { w.channels = 1; w.rate = 8000; w.dataBytes = 2046; }), 0,
         "16-bit PCM WAV, 1 channel, 8000 Hz", P::tooShort, P::tooShort, true, 1023.0 / 8000},
        {"1,024 frames at 8000 Hz", wav([](HandWav& w) { w.channels = 1; w.rate = 8000; w.dataBytes = 2048; }), 0,
         "16-bit PCM WAV, 1 channel, 8000 Hz", P::none, P::none, true, 1024.0 / 8000},
        {"2,204 frames at 44100 Hz, under 50 ms", wav([](HandWav& w) { w.channels = 1; w.dataBytes = 4408; }), 0,
         "16-bit PCM WAV, 1 channel, 44100 Hz", P::tooShort, P::tooShort, true, 2204.0 / 44100},
        {"2,205 frames at 44100 Hz, 50 ms", wav([](HandWav& w) { w.channels = 1; w.dataBytes = 4410; }), 0,
         "16-bit PCM WAV, 1 channel, 44100 Hz", P::none, P::none, true, 2205.0 / 44100},
        {"250 frames, as short as heard only now and then", wav([](HandWav& w) { w.dataBytes = 1000; }), 0,
         "16-bit PCM WAV, 2 channels, 44100 Hz", P::tooShort, P::tooShort, true, 250.0 / 44100},
        {"a head of a larger file, data beyond it", wav([](HandWav& w) { w.dataChunk = false; }) + "LIST" +
                                                        little(soundHeadSize, 4) + std::string(soundHeadSize, 'x'),
         1U << 20U, "16-bit PCM WAV, 2 channels, 44100 Hz", P::dataBeyondHead, P::dataBeyondHead, true, -1},
        {"RF64", wav([](HandWav& w) { w.container = "RF64"; w.before = "ds64" + little(28, 4) + little(0, 8) +
                                                                       little(1000, 8) + little(0, 8) + little(0, 4); w.dataSize = 0xFFFFFFFF; }), 0,
         "16-bit PCM RF64, 2 channels, 44100 Hz", P::format, P::format, true, 250.0 / 44100},
        {"AIFF", aiff, 0, "16-bit PCM AIFF, 2 channels, 44100 Hz", P::format, P::format, true, 0.5},
        {"AU", au, 0, "16-bit PCM AU, 1 channel, 8000 Hz", P::format, P::format, true, 1},
        // The header's fields are 32 bits wide, and none is narrowed or
        // divided by before it is checked.
        {"AU of encoding 0, 28 bytes", ".snd" + big(24, 4) + big(4, 4) + big(0, 4) + big(8000, 4) + big(1, 4) + "abcd",
         0, "AU of encoding 0, 1 channel, 8000 Hz", P::format, P::format, false, -1},
        {"AU of encoding 0x10001", ".snd" + big(24, 4) + big(4, 4) + big(0x10001, 4) + big(8000, 4) + big(1, 4) + "abcd",
         0, "not sound data", P::notSound, P::notSound, false, -1},
        {"AU of 65,536 channels", ".snd" + big(24, 4) + big(4, 4) + big(3, 4) + big(8000, 4) + big(65536, 4) + "abcd",
         0, "not sound data", P::notSound, P::notSound, false, -1},
        {"AU of no channels", ".snd" + big(24, 4) + big(4, 4) + big(3, 4) + big(8000, 4) + big(0, 4) + "abcd",
         0, "not sound data", P::notSound, P::notSound, false, -1},
        {"AU of 0 Hz", ".snd" + big(24, 4) + big(4, 4) + big(3, 4) + big(0, 4) + big(1, 4) + "abcd",
         0, "not sound data", P::notSound, P::notSound, false, -1},
        {"AU of 65,535 channels of 64-bit floats", ".snd" + big(24, 4) + big(0xFFFFFFFF, 4) + big(7, 4) + big(8000, 4) +
                                                       big(65535, 4) + std::string(524280 * 2, '\0'),
         0, "64-bit float AU, 65535 channels, 8000 Hz", P::format, P::format, true, 2.0 / 8000},
        {"AU cut in its header", ".snd" + big(24, 4) + big(4, 4), 0, "a sound file cut short before its format",
         P::truncated, P::truncated, false, -1},
        {"CAF", "caff\0\1\0\0desc"s, 0, "CAF data", P::format, P::format, true, -1},
        {"IRCAM", "\x64\xa3\x02\0"s + std::string(100, '\0'), 0, "IRCAM data", P::format, P::format, true, -1},
        {"NIST SPHERE", "NIST_1A\n   1024\n", 0, "NIST SPHERE data", P::format, P::format, true, -1},
        {"VOC", "Creative Voice File\x1a", 0, "Creative Voice (VOC) data", P::format, P::format, true, -1},
        {"IFF 8SVX", "FORM" + big(4, 4) + "8SVX", 0, "IFF 8SVX data", P::format, P::format, true, -1},
        {"PAF", " paf" + std::string(20, '\0'), 0, "Ensoniq PARIS (PAF) data", P::format, P::format, true, -1},
        {"AVR", "2BIT" + std::string(20, '\0'), 0, "AVR data", P::format, P::format, true, -1},
        {"WVE", "ALawSoundFile**\0"s, 0, "Psion alaw (WVE) data", P::format, P::format, true, -1},
        {"XI", "Extended Instrument: x", 0, "FastTracker 2 instrument (XI) data", P::format, P::format, true, -1},
        {"PVF", "PVF1\n1 8000 16\n", 0, "Portable Voice Format (PVF) data", P::format, P::format, true, -1},
        {"MAT5", "MATLAB 5.0 MAT-file, written by sox", 0, "MATLAB 5 sound data", P::format, P::format, true, -1},
        {"SDS", "\xf0\x7e\x00\x01\x00\x00"s, 0, "MIDI sample dump (SDS) data", P::format, P::format, true, -1},
        {"DWD", "DiamondWare Digitized\n", 0, "DiamondWare (DWD) data", P::format, P::format, true, -1},
        {"TXW", "LM8953\0\0"s, 0, "Yamaha TX16W data", P::format, P::format, true, -1},
        {"FLAC", streamInfo, 0, "FLAC data", P::format, P::format, true, 2},
        {"FLAC of its name alone", "fLaC", 0, "a sound file cut short before its format", P::truncated, P::truncated, false, -1},
        {"W64 whose first chunk claims 2^64 - 1 bytes", w64Chunk(UINT64_MAX),
         0, "a sound file cut short before its format", P::truncated, P::truncated, false, -1},
        {"W64 whose first chunk ends 16 bytes short of 2^64", w64Chunk(UINT64_MAX - 55),
         0, "a sound file cut short before its format", P::truncated, P::truncated, false, -1},
        {"Ogg Vorbis of headers made by hand", vorbis, 0, "Ogg Vorbis data", P::vorbisDecode, P::format, true, 0},
        {"an Ogg Vorbis header over garbage", oggPage(vorbisId) + std::string(3000, 'g'), 0, "Ogg Vorbis data",
         P::notOggPages, P::format, true, 0},
        {"an Ogg Vorbis page that fails its CRC", oggPage(vorbisId, 0, true) + oggPage("x", 1), 0, "Ogg Vorbis data",
         P::notOggPages, P::format, true, 0},
        {"Ogg of another codec", oggPage("\x80theora\0\0\0\0\0\0"s), 0, "Ogg data of another codec", P::format, P::format, false, -1},
        {"MP3 with a Xing count", xing + frame + frame, 0, "MP3 data", P::format, P::format, true, 100 * 1152 / 44100.0},
        {"MP3 of a constant rate", frame + frame + frame, 44100 * 417 / 1152 * 4, "MP3 data", P::format, P::format, true, 4},
        {"MP3 of a size whose frames no count holds", frame + frame + frame, UINT64_MAX - 1, "MP3 data", P::format,
         P::format, true, 18446744073709549568.0 / 44100},
        {"text", "hello, this is not a sound\n", 0, "not sound data", P::notSound, P::notSound, false, -1},
        {"a WAV cut in its format", wav([](HandWav&) {}).substr(0, 30), 0, "a sound file cut short before its format",
         P::truncated, P::truncated, false, -1},
    };
    // A failed EXPECT lets the loop go on to the next row; the trace gives the row's name with the
    // failure.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        offerSeed(row.what, row.bytes);
        const std::string head = row.bytes.substr(0, soundHeadSize);
        // The size of the bytes stands in for a 0, so most rows are read as whole files. For Ogg
        // Vorbis this is also what lets the decode run.
        const SoundFormat format = formatOfFile(row.bytes, row.fileSize != 0 ? row.fileSize : row.bytes.size());
        if (row.fileSize == 0) {
            // The index is the distance from the start of the table. Rows with a claimed size are
            // passed over, but still use up their number, so the file names have gaps.
            offerRow(static_cast<std::size_t>(&row - rows), row.what, row.bytes, format);
        }
        EXPECT_EQ(soundFormatText(format), row.text);
        EXPECT_EQ(playProblem(format, Player::eventSounds), row.eventSounds);
        EXPECT_EQ(playProblem(format, Player::playSound), row.playSound);
        // The answer for every player must agree with the two given one by one, so a change to
        // either rule that misses the other is caught on each row.
        EXPECT_EQ(playsOnEveryPlayer(format), row.eventSounds == P::none && row.playSound == P::none);
        EXPECT_EQ(libsndfileReads(format), row.libsndfile);
        const std::optional<double> seconds = soundSeconds(format);
        // A length that is not known and one of 0 are different answers: a WAV with no data chunk
        // has none, one with an empty data chunk has 0.
        if (row.seconds < 0) {
            EXPECT_FALSE(seconds.has_value());
        } else {
            // Ends the whole test when the length is missing, as the next line would otherwise
            // read an empty optional.
            ASSERT_TRUE(seconds.has_value());
            // One part in a hundred leaves room for lengths estimated from a bit rate. The
            // constant keeps the margin above zero where the expected length is 0.
            EXPECT_NEAR(*seconds, row.seconds, 0.01 * row.seconds + 1e-9);
        }
        // What keeps a player from it is told in words that name it.
        for (const Player player : {Player::eventSounds, Player::playSound}) {
            const PlayProblem problem = playProblem(format, player);
            // Words and no problem must go together in both directions: a refusal without words
            // would leave the user with no reason, and words without one would report a sound that
            // plays.
            EXPECT_EQ(playProblemText(format, problem, player).empty(), problem == P::none);
        }
    }
}

// A kind whose decoder the linked libsndfile was built without is unread,
// and its words name what it lacks and what to do; the others are not
// touched by what it lacks.
TEST(SoundFormat, AKindTheLinkedLibsndfileLacksIsUnreadWithWhatToDo)
{
    // A pointer to member names the flag that each kind depends on, so one loop body can switch
    // off just that one. FLAC in Ogg hangs on the flag for Ogg in this table, not on the one for
    // FLAC.
    const struct {
        SoundKind kind;
        bool LibsndfileDecoders::*decoder;
        const char* named;
    } rows[] = {
        {SoundKind::mp3, &LibsndfileDecoders::mpeg, "without MPEG audio: a libsndfile built with mpg123"},
        {SoundKind::flac, &LibsndfileDecoders::flac, "without FLAC: a libsndfile built with libFLAC"},
        {SoundKind::oggFlac, &LibsndfileDecoders::ogg, "without FLAC in Ogg"},
        {SoundKind::oggVorbis, &LibsndfileDecoders::vorbis, "without Ogg Vorbis"},
        {SoundKind::oggOpus, &LibsndfileDecoders::opus, "without Ogg Opus"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.named);
        // Nothing but the kind is set: whether a decoder is there is asked by kind, without a file
        // behind it.
        SoundFormat format;
        format.kind = row.kind;
        LibsndfileDecoders lacking;
        // The name is given here so that the expected words do not change with the libsndfile the
        // tests are linked to.
        lacking.version = "libsndfile-1.0.28";
        {
            // Shows first that the kind is read with all decoders there, so the refusal below can
            // come from the one flag alone. The block ends this guard before the next is made,
            // since the end of a guard clears the answer.
            const AnsweredDecoders every{lacking};
            EXPECT_TRUE(libsndfileReads(format));
            EXPECT_EQ(libsndfileLacksText(format), "");
        }
        lacking.*row.decoder = false;
        // Made after the flag is cleared, because the guard copies what it is given.
        const AnsweredDecoders answered{lacking};
        EXPECT_FALSE(libsndfileReads(format));
        const std::string words = libsndfileLacksText(format);
        EXPECT_NE(words.find("the linked libsndfile-1.0.28 was built "s + row.named), std::string::npos) << words;
        // The words must also offer a way out that needs no other libsndfile: a sound in a format
        // that is played as it is.
        EXPECT_NE(words.find("16-bit PCM WAV"), std::string::npos) << words;
        // The same decoder is still lacking here. These three kinds do not depend on any of the
        // flags in the table, so they stay readable and get no words.
        for (const SoundKind other : {SoundKind::aiff, SoundKind::ircam, SoundKind::caf}) {
            format.kind = other;
            EXPECT_TRUE(libsndfileReads(format));
            EXPECT_EQ(libsndfileLacksText(format), "");
        }
    }
}

// The problem is passed in by hand and not asked of playProblem, so these checks are of the
// wording alone: the value found in the header, then what the named player takes. The strings are
// compared whole, so a change in the wording has to be made here as well.
TEST(SoundFormat, ProblemsAreToldWithWhatTheHeaderHoldsAndWhatThePlayerTakes)
{
    HandWav many;
    many.channels = 300;
    many.dataBytes = 6000;
    const SoundFormat channels = readSoundFormat(many.bytes());
    EXPECT_EQ(playProblemText(channels, PlayProblem::channels, Player::eventSounds),
              "300 channels: the desktop's event sounds play 1 to 6 channels (up to 8 as "
              "WAVE_FORMAT_EXTENSIBLE naming a speaker for each)");
    HandWav fast;
    fast.rate = 4294967295U;
    EXPECT_EQ(playProblemText(readSoundFormat(fast.bytes()), PlayProblem::rate, Player::playSound),
              "4294967295 Hz: PlaySound plays 8000 to 192000 Hz");
    HandWav past;
    // The header claims 100000 bytes and the file has HandWav's own 1000. The words must give both
    // numbers.
    past.dataSize = 100000;
    EXPECT_EQ(playProblemText(readSoundFormat(past.bytes()), PlayProblem::dataPastEnd, Player::eventSounds),
              "a data chunk of 100000 bytes where the file holds 1000 after its header");
    // A size of 0 is the header's word alone where bytes follow it.
    HandWav unfinished;
    // Setting the claimed size to 0 leaves the 1000 bytes in place, which is different from having
    // no bytes, as `empty` below has. The problem is the same for both and the words tell them
    // apart.
    unfinished.dataSize = 0;
    EXPECT_EQ(playProblemText(readSoundFormat(unfinished.bytes()), PlayProblem::emptyData, Player::eventSounds),
              "a data chunk of size 0 with 1000 bytes after it (as a recording left unfinished has): its "
              "header says there is no sound to play");
    HandWav empty;
    empty.dataBytes = 0;
    EXPECT_EQ(playProblemText(readSoundFormat(empty.bytes()), PlayProblem::emptyData, Player::eventSounds),
              "a data chunk of size 0: there is no sound to play");
    // The s suffix keeps the zero bytes: without it the text would end right after "fLaC" and be
    // read as cut short.
    EXPECT_EQ(playProblemText(readSoundFormat("fLaC\0\0\0\x22"s + std::string(34, '\0')), PlayProblem::format,
                              Player::eventSounds),
              "FLAC data: the desktop's event sounds play 8- or 16-bit PCM WAV and Ogg Vorbis");
}

// Ogg Vorbis is taken as it is only when libvorbisfile decodes it whole, as
// one stream, to its end, and long enough to be heard.
TEST(SoundFormat, OggVorbisIsTakenOnlyWhenItDecodesWholeAsOneStream)
{
    // Without libvorbisfile no stream can be shown to decode, so the rows that expect a verdict on
    // the decode would fail for the build and not for the code.
    if (!canCheckVorbis()) {
        GTEST_SKIP() << "built without libvorbisfile";
    }
    if (!haveSox()) {
        GTEST_SKIP() << "sox makes the sounds";
    }
    // Made before sox runs, since the sounds are written under bare file names and read back
    // through this folder, and kept until the last read.
    const TempFolder folder;
    // 2 s at 44100 Hz are 88200 frames, the exact count checked at the end of the test.
    ASSERT_TRUE(sox("-n -r 44100 -c 2 song.ogg synth 2 sine 440 gain -6"));
    ASSERT_TRUE(sox("-n -r 44100 -c 2 other.ogg synth 1 sine 550 gain -6"));
    // 5 ms at 48000 Hz are 240 frames: a stream that decodes whole and is still refused for its
    // length.
    ASSERT_TRUE(sox("-n -r 48000 -c 1 click.ogg synth 0.005 sine 440 gain -6"));
    const std::string song = folder.read("song.ogg");
    // Where its sound starts: the first page whose granule position counts
    // frames (the header pages count none).
    std::size_t audio = 0;
    for (std::size_t at = song.find("OggS"); at != std::string::npos; at = song.find("OggS", at + 1)) {
        // The granule position is the 8 bytes at offset 6 of a page, behind the mark, the version
        // and the flags. The start of the page found is also the length of all the header pages
        // before it, which the rows below use to cut the file.
        if (little(0, 8) != song.substr(at + 6, 8)) {
            audio = at;
            break;
        }
    }
    // Still 0 if no page counted frames. The cuts below would then be empty strings and not Ogg at
    // all.
    ASSERT_GT(audio, 0U);
    // Makes sure that another page follows the one about to be broken, so the damage lies inside
    // the stream and not at its very end.
    const std::size_t second = song.find("OggS", audio + 1);
    ASSERT_NE(second, std::string::npos);
    std::string broken = song;
    // Byte 40 lies past the 27 fixed bytes of the page header. XOR with a value other than 0 is
    // certain to change it, so the page no longer agrees with its checksum while its mark and
    // position stay readable.
    broken[audio + 40] = static_cast<char>(broken[audio + 40] ^ 0x55);
    // The cut at half the header pages cannot be opened at all. The cut at their end opens but
    // holds no sound, which is a different decode result under the same problem. Two streams, each
    // good alone, are refused once joined.
    const struct {
        const char* what;
        std::string bytes;
        PlayProblem problem;
        VorbisDecode decode;
    } rows[] = {
        {"a whole stream", song, PlayProblem::none, VorbisDecode::whole},
        {"two streams chained", song + folder.read("other.ogg"), PlayProblem::vorbisDecode, VorbisDecode::chained},
        {"cut inside its header pages", song.substr(0, audio / 2), PlayProblem::vorbisDecode, VorbisDecode::unopened},
        {"its headers alone", song.substr(0, audio), PlayProblem::vorbisDecode, VorbisDecode::empty},
        {"a broken first audio page", broken, PlayProblem::vorbisDecode, VorbisDecode::broken},
        {"5 ms", folder.read("click.ogg"), PlayProblem::tooShort, VorbisDecode::whole},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        offerSeed(std::string{"ogg "} + row.what, row.bytes);
        const SoundFormat format = formatOfFile(row.bytes, row.bytes.size());
        // An ASSERT, because the decode result means nothing for a format of another kind.
        ASSERT_EQ(format.kind, SoundKind::oggVorbis);
        EXPECT_EQ(format.vorbis, row.decode);
        EXPECT_EQ(playProblem(format, Player::eventSounds), row.problem);
        // However well a stream decodes, PlaySound refuses it by its format, so the decode counts
        // for the event sounds alone.
        EXPECT_EQ(playProblem(format, Player::playSound), PlayProblem::format);
        EXPECT_EQ(playProblemText(format, row.problem, Player::eventSounds).empty(), row.problem == PlayProblem::none);
        if (row.decode == VorbisDecode::unopened) {
            // libvorbisfile's own word is told with ours.
            EXPECT_EQ(format.vorbisSays.rfind("OV_", 0), 0U) << format.vorbisSays;
            EXPECT_NE(playProblemText(format, row.problem, Player::eventSounds).find("; libvorbisfile: OV_"),
                      std::string::npos);
        }
    }
    // The frames come from the decode, the channels and the rate from the header, and all three
    // must match what sox was asked for.
    const SoundFormat whole = formatOfFile(song, song.size());
    EXPECT_EQ(whole.frames, 88200U);
    EXPECT_EQ(whole.channels, 2U);
    EXPECT_EQ(whole.rate, 44100U);
}

// An Ogg stream's length is its last page's position, read from the tail.
TEST(SoundFormat, AnOggStreamsLengthIsReadFromItsTail)
{
    // 1 channel at 8000 Hz, a rate that turns positions into plain seconds.
    const std::string id = "\x01vorbis"s + little(0, 4) + "\x01"s + little(8000, 4) + std::string(13, '\0');
    // The head has header pages alone, whose positions count no frames, so no length is known
    // until the tail is read.
    SoundFormat format = readSoundFormat(oggPage(id) + oggPage("comments", 1));
    EXPECT_FALSE(soundSeconds(format).has_value());
    // Filler comes first because a tail starts anywhere, mostly inside a page, and the reader has
    // to find the marks by itself. Of the two whole pages the later one counts: 36000 / 8000 = 4.5
    // s, where the earlier would give 3. The bare mark at the end has no position and must not
    // hide the page before it.
    const std::string tail = std::string(500, 'x') + oggPage("audio", 7, false, 24000) +
                             oggPage("audio", 8, false, 36000) + "OggS";  // a last page cut short
    offerSeed("ogg tail", oggPage(id) + oggPage("comments", 1) + tail);
    // Adds the length to the same format; the rate it is divided by was read from the head.
    readSoundEnd(tail, format);
    ASSERT_TRUE(soundSeconds(format).has_value());
    EXPECT_DOUBLE_EQ(*soundSeconds(format), 4.5);
}

// The frames of an MP3 stream, counted whatever blocks it comes in: a Xing
// frame counts none and declares the rest, and a stream that stops inside
// a frame is cut.
TEST(MpegFrameCount, CountsTheFramesOfAStreamAndKnowsOneCutShort)
{
    const std::string frame = "\xff\xfb\x90\x00"s + std::string(413, '\0');
    std::string xing = frame;
    // Offset 36 is again the 4 header bytes and 32 of side information; the frame declares 3.
    xing.replace(36, 12, "Xing" + big(1, 4) + big(3, 4));
    // The tag's size, 0x14, is 20 and does not count its own 10 header bytes, so the first frame
    // starts at 30.
    const std::string tag = "ID3\3\0\0\0\0\0\x14"s + std::string(20, 'T');
    std::string five;
    for (int i = 0; i < 5; ++i) {
        five += frame;
    }
    // Whole means that the stream ends between frames, not that the count agrees with what was
    // declared: a Xing frame that declares 3 with 2 there is still whole, and it is for the caller
    // to compare the two. A frame cut short is counted all the same: 1985 bytes are 4 frames and
    // 317 bytes of a fifth, counted as 5. The 128 bytes of a closing ID3v1 tag are neither a frame
    // nor a cut.
    const struct {
        const char* what;
        std::string stream;
        std::uint64_t frames;
        std::optional<std::uint64_t> declared;
        bool whole;
    } rows[] = {
        {"five frames", five, 5, std::nullopt, true},
        {"behind an ID3 tag", tag + five, 5, std::nullopt, true},
        {"a Xing frame and its three", xing + frame + frame + frame, 3, 3, true},
        {"a Xing frame declaring three, two there", xing + frame + frame, 2, 3, true},
        {"cut inside the last frame", five.substr(0, five.size() - 100), 5, std::nullopt, false},
        {"a trailing ID3v1 tag", five + "TAG" + std::string(125, ' '), 5, std::nullopt, true},
        {"no frame at all", "not an mp3 at all", 0, std::nullopt, true},
        {"one frame shorter than gathered first", frame, 1, std::nullopt, true},
    };
    for (const auto& row : rows) {
        offerSeed(std::string{"mpeg "} + row.what, row.stream);
        // Blocks of 1 split every header and tag. 417 is no multiple of 7, so with blocks of 7 the
        // frames start at changing places in a block. 4096 is more than any stream here, so each
        // arrives in one call. The answers must be the same for all three.
        for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string{row.what} + ", blocks of " + std::to_string(block));
            // A new counter for each block size, since one counter gathers a single stream from
            // start to end.
            MpegFrameCount count;
            for (std::size_t at = 0; at < row.stream.size(); at += block) {
                count.feed(std::string_view{row.stream}.substr(at, block));
            }
            // Called once, after the last block and before the counts are read: only then is it
            // known that no more bytes will come to complete a frame or a short stream.
            EXPECT_EQ(count.finish(), row.whole);
            EXPECT_EQ(count.frames(), row.frames);
            EXPECT_EQ(count.declaredFrames(), row.declared);
            // A Xing frame alone is enough to count as found, although it adds nothing to
            // frames().
            EXPECT_EQ(count.foundFrames(), row.frames > 0 || row.declared.has_value());
            // Asked for only once a frame was found, since the number comes from a frame's header.
            // MPEG-1 Layer III has 1152 samples a frame, which turns a count into a length.
            if (count.foundFrames()) {
                EXPECT_EQ(count.samplesPerFrame(), 1152U);
            }
        }
    }
}

}  // namespace
