/*
 * Turns a conversion's mark into INFO strings, reads it back, and judges by it what a file
 * standing in a copy's place is. markStrings lays out identity, settings and readings as key=value
 * words parted by blanks, and readConversionMark splits the same words again, so keys and number
 * formats must change on both sides together. copyOrigin compares the mark it reads with the
 * source and settings at hand, and falls back on the name and the bare header where it finds none.
 * The functions share no state.
 */
#include "sound/conversion_mark.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace sound {

namespace {

// A number as the mark writes it: up to `decimals` places, trailing zeros
// dropped, so that the same setting always reads the same.
std::string number(double value, int decimals)
{
    char text[64];
    static_cast<void>(std::snprintf(text, sizeof text, "%.*f", decimals, value));
    std::string result = text;
    // Zeros go only after a point, so a whole number such as "100" keeps its own. With 3 places, 8
    // goes from "8.000" to "8." to "8".
    if (result.find('.') != std::string::npos) {
        while (result.back() == '0') {
            result.pop_back();
        }
        if (result.back() == '.') {
            result.pop_back();
        }
    }
    // A small negative rounds to zero but keeps its sign: -0.04 to one place is "-0.0", trimmed to
    // "-0".
    return result == "-0" ? "0" : result;
}

std::optional<double> parseNumber(std::string_view text)
{
    // from_chars for double is not everywhere yet; the mark's numbers are
    // plain decimals.
    const std::string copy{text};
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // On empty text strtod stops at the start, which is also the end, so emptiness needs its own
    // test. The end test refuses "8x", and isfinite refuses the "inf" and "nan" that strtod
    // accepts.
    if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::string hex(std::uint64_t value)
{
    // Sixteen digits and the terminator. Leading zeros are kept, so 255 is "00000000000000ff",
    // which parseUnsigned reads back in base 16.
    char text[17];
    static_cast<void>(std::snprintf(text, sizeof text, "%016" PRIx64, value));
    return text;
}

// The header tonlist wrote before 1.3.0: RIFF, a 16-byte PCM format chunk of
// 16 bits (the data's 44 bytes in tell it) and the data chunk, whose
// samples fill the rest of the file.
bool bareHeader(std::string_view head, const SoundFormat& format)
{
    // The length of `head` is tested before substr, which throws when it starts past the end. The
    // last test lets nothing follow the samples: a file of 1044 bytes must declare exactly 1000 of
    // data.
    return format.kind == SoundKind::wav && format.formatTag == 1 && format.bits == 16 &&
           !format.extensible && format.dataChunk && format.dataOffset == 44 &&
           format.infoOffset == 0 && head.size() >= 44 && head.substr(12, 4) == "fmt " &&
           format.fileSize != unknownSize &&
           format.dataSize == format.fileSize - 44;
}

}  // namespace

std::string settingsText(const Settings& settings)
{
    std::string text;
    if (settings.seconds) {
        text += "seconds=" + number(*settings.seconds, 3);
    }
    if (settings.level) {
        text += std::string{text.empty() ? "" : " "} + "level=-16";
    }
    // "whole" has no '=' and is no key the reader knows, so it reads back as default settings,
    // whose text is "whole" again.
    return text.empty() ? "whole" : text;
}

SourceIdentity identifySource(std::string_view head, std::uint64_t size, std::int64_t modified)
{
    // FNV-1a, 64 bits: a digest to tell versions apart, not to guard
    // against anyone.
    const std::string_view bytes = head.substr(0, soundHeadSize);
    const std::uint64_t digest =
        std::accumulate(bytes.begin(), bytes.end(), std::uint64_t{0xcbf29ce484222325ULL},
                        [](std::uint64_t sum, char byte) {
                            // Without the cast, a byte over 127 would be sign-extended where char
                            // is signed, and the digest would differ between platforms.
                            return (sum ^ static_cast<unsigned char>(byte)) * 0x100000001b3ULL;
                        });
    // The comparison of identities covers `timed` too, so one made here differs from one read from
    // a mark without source-time.
    return {size, digest, modified, true};
}

// writeOnSpans takes the header's length from these strings, and gives up when it exceeds the room
// longestStrings allowed or falls short of it by more than keptTailBytes. A word added or
// lengthened here has to fit both limits.
InfoStrings markStrings(const ConversionMark& mark)
{
    InfoStrings strings;
    strings.software = mark.program;
    strings.title = mark.source;
    strings.comment = "source-bytes=" + std::to_string(mark.identity.size) +
                      " source-head=" + hex(mark.identity.headDigest) + " ";
    if (mark.identity.timed) {
        strings.comment += "source-time=" + std::to_string(mark.identity.modified) + " ";
    }
    strings.comment += settingsText(mark.settings);
    if (mark.loudness) {
        strings.comment += " loudness=" + number(*mark.loudness, 1);
    }
    if (mark.truePeak) {
        strings.comment += " true-peak=" + number(*mark.truePeak, 1);
    }
    if (mark.resampledFrom) {
        strings.comment += " resampled-from=" + std::to_string(*mark.resampledFrom);
    }
    if (mark.mixedFrom) {
        strings.comment += " mixed-from=" + std::to_string(*mark.mixedFrom);
    }
    return strings;
}

ConversionMark reshapedMark(const ConversionMark& mark, std::uint32_t channels, std::uint32_t rate,
                            std::uint32_t copyChannels, std::uint32_t copyRate)
{
    ConversionMark reshaped = mark;
    // Both fields are set either way, so values already in `mark` do not linger. A 96000 source
    // copied at 48000 records 96000; equal rates record none.
    reshaped.resampledFrom = rate != copyRate ? std::optional<std::uint32_t>{rate} : std::nullopt;
    reshaped.mixedFrom = channels != copyChannels ? std::optional<std::uint32_t>{channels} : std::nullopt;
    return reshaped;
}

std::optional<ConversionMark> readConversionMark(std::string_view head, const SoundFormat& format,
                                                 std::string_view program)
{
    const InfoStrings strings = readInfoStrings(head, format);
    const std::string_view software = strings.software;
    // The blank after the name is required, so "tonlistx 1" does not pass for "tonlist". The size
    // is tested before the character is indexed.
    if (software.substr(0, program.size()) != program || software.size() <= program.size() ||
        software[program.size()] != ' ') {
        return std::nullopt;
    }
    ConversionMark mark;
    // libsndfile adds its own name and version after ours.
    mark.program = software.substr(0, software.find(" (libsndfile"));
    mark.source = strings.title;
    bool haveSize = false;
    bool haveDigest = false;
    std::string_view rest = strings.comment;
    while (!rest.empty()) {
        const std::size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        // The last word has no blank after it; npos + 1 would wrap to 0 and the loop would take
        // the same word for ever.
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
        const std::size_t equals = word.find('=');
        const std::string_view key = word.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : word.substr(equals + 1);
        if (key == "source-bytes") {
            const std::optional<std::uint64_t> size = parseUnsigned(value, 10);
            haveSize = size.has_value();
            mark.identity.size = size.value_or(0);
        } else if (key == "source-head") {
            const std::optional<std::uint64_t> digest = parseUnsigned(value, 16);
            haveDigest = digest.has_value();
            mark.identity.headDigest = digest.value_or(0);
        } else if (key == "source-time") {
            // Signed: a time before 1970 is one too.
            std::int64_t modified = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), modified);
            mark.identity.timed = error == std::errc{} && end == value.data() + value.size() && !value.empty();
            mark.identity.modified = mark.identity.timed ? modified : 0;
        } else if (key == "seconds") {
            mark.settings.seconds = parseNumber(value);
            // Unreadable seconds void the mark, as an empty value would pass for the whole sound.
            // An unreadable loudness or peak is merely left empty.
            if (!mark.settings.seconds) {
                return std::nullopt;
            }
        } else if (key == "level") {
            mark.settings.level = true;
        } else if (key == "loudness") {
            mark.loudness = parseNumber(value);
        } else if (key == "true-peak") {
            mark.truePeak = parseNumber(value);
        } else if (key == "resampled-from" || key == "mixed-from") {
            // Parsed in 64 bits and then bounded, so 4294967296 gives none instead of wrapping to
            // 0.
            const std::optional<std::uint64_t> from = parseUnsigned(value, 10);
            (key == "resampled-from" ? mark.resampledFrom : mark.mixedFrom) =
                from && *from <= UINT32_MAX ? std::optional<std::uint32_t>{static_cast<std::uint32_t>(*from)}
                                            : std::nullopt;
        }
        // Words this release does not know are a later one's: passed over.
    }
    if (!haveSize || !haveDigest) {
        return std::nullopt;
    }
    return mark;
}

std::array<std::string, 2> earlierCopyNames(std::string_view source)
{
    const std::size_t dot = source.find_last_of('.');
    // A leading dot is part of the name, not an extension: ".flac" stays whole, while "a.b.mp3"
    // gives "a.b".
    const std::string stem{dot == std::string_view::npos || dot == 0 ? source : source.substr(0, dot)};
    return {stem + ".wav", stem + "-16bit.wav"};
}

CopyOrigin copyOrigin(std::string_view copyName, std::string_view head, const SoundFormat& format,
                      std::string_view program, std::string_view source,
                      const SourceIdentity& identity, const Settings& settings)
{
    if (const std::optional<ConversionMark> mark = readConversionMark(head, format, program)) {
        if (mark->source != source) {
            return CopyOrigin::foreign;  // ours, but of another sound
        }
        // Settings are compared as text because the mark holds only three decimals: 8.0004 seconds
        // is stored as "8", and compared as doubles the copy would look outdated at each run.
        return mark->identity == identity && settingsText(mark->settings) == settingsText(settings)
                   ? CopyOrigin::current
                   : CopyOrigin::outdated;
    }
    const std::array<std::string, 2> names = earlierCopyNames(source);
    if ((copyName == names[0] || copyName == names[1]) && bareHeader(head, format)) {
        return CopyOrigin::earlierRelease;
    }
    return CopyOrigin::foreign;
}

}  // namespace sound
