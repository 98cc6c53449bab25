/*
 * Holds what the companions share: output to the standard streams, the rules for names, and the
 * words for failures. printOut records in file-wide variables what finish later turns into a
 * message and an exit status, so finish belongs after all printing. The name checks rest on
 * bytesProblem: nameProblem and directoryProblem add their own limits, and usableName asks it
 * about each single byte. The failure texts build on one another likewise, from errorText through
 * failureText to failureOn. The shared state is plain static data without a lock.
 */
#include "companions/companion.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>

#include "ascii.h"
#include "byte_string.h"
#include "command_file.h"
#include "errors.h"
#include "list_file.h"
#include "platform/companion_platform.h"

#ifndef ROTATION_VERSION
#error "the build defines ROTATION_VERSION"
#endif

namespace companion {

// The block of 65536 bytes is made on the first call and handed out again on each later one, so a
// new use overwrites what the last one read. Two readers cannot hold it at the same time.
std::span<unsigned char> listBlock()
{
    static std::vector<unsigned char> block(std::size_t{1} << 16);
    return block;
}

std::string_view version()
{
    return ROTATION_VERSION;
}

namespace {
// Set even when the write fails or goes to the null device: finish needs to know that something
// was meant for standard output, not that it arrived.
bool printedSomething = false;
// Holds the first failure of standard output; printOut writes nothing more after it, so the reason
// told at the end is the original one.
Status outputFailure{};
}  // namespace

void printOut(std::string_view text)
{
    // Empty text does not count, so a program that had nothing to say is not blamed for a closed
    // standard output.
    printedSomething = printedSomething || !text.empty();
    if (!outputFailure.failed()) {
        outputFailure = platform::writeStandardOutput(text);
    }
}

void printError(std::string_view text)
{
    // Nowhere is left to tell of a failure to write a message.
    static_cast<void>(platform::writeStandardError(text));
}

namespace {
// What the work reports as done, for the message finish prints when the output was lost; empty
// until tellDone is called.
std::string toldDone;
}  // namespace

void tellDone(std::string done)
{
    toldDone = std::move(done);
}

// The result may be a view into `toldDone`, which the next tellDone replaces; it is meant to be
// used at once, as runCompanion does.
std::string_view doneText(std::string_view otherwise)
{
    return toldDone.empty() ? otherwise : std::string_view{toldDone};
}

int finish(std::string_view program, int status, std::string_view done, bool lossFails)
{
    // Lost output can only turn a success into a failure. A status that already tells of trouble
    // is kept, and so is a success when `lossFails` is false, though the message is printed either
    // way.
    const int lost = lossFails && status == succeeded ? failed : status;
    // Appended to either message, as in "cannot write to standard output; the copy is done", so
    // that the user does not repeat finished work.
    const std::string after = done.empty() ? std::string{} : "; " + std::string{done};
    // A closed standard output was given the null device at the start, which
    // takes everything: what was meant for it is lost all the same.
    if (printedSomething && platform::standardOutputWasClosed()) {
        printError(std::string{program} + ": cannot write to standard output: it is closed" +
                   after + "\n");
        return lost;
    }
    if (outputFailure.failed()) {
        // The write's own words say why: a full disk, a closed pipe.
        const std::string why = outputFailure.systemCode != 0
                                    ? " (" + platform::systemErrorText(outputFailure.systemCode) + ")"
                                    : std::string{};
        printError(std::string{program} + ": cannot write to standard output" + why + after + "\n");
        return lost;
    }
    return status;
}

namespace {

// The length of the UTF-8 character that starts at `at`, or 0 where the
// bytes there are no character of UTF-8 (a lone or overlong sequence, a
// surrogate, past U+10FFFF). Its code point in `code`.
std::size_t characterAt(std::string_view bytes, std::size_t at, std::uint32_t& code)
{
    // `at` must lie within `bytes`, since the first byte is read unchecked; the loop in shownAs
    // sees to that.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    // The smallest code point that needs this many bytes. Anything below it is an overlong form:
    // C0 80 decodes to 0, which is less than 0x80, and is refused.
    std::uint32_t lowest = 0;
    if (first < 0x80) {
        code = first;
        return 1;
    }
    // The high bits of the first byte give the length, and the rest are the top bits of the code
    // point. For C3 A9 the first byte leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
    if ((first & 0xE0U) == 0xC0U) {
        length = 2;
        lowest = 0x80;
        code = first & 0x1FU;
    } else if ((first & 0xF0U) == 0xE0U) {
        length = 3;
        lowest = 0x800;
        code = first & 0x0FU;
    } else if ((first & 0xF8U) == 0xF0U) {
        length = 4;
        lowest = 0x10000;
        code = first & 0x07U;
    } else {
        return 0;
    }
    // A character cut off by the end of the string is refused before its missing bytes would be
    // read.
    if (at + length > bytes.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0U) != 0x80U) {
            return 0;
        }
        code = (code << 6U) | (byte(i) & 0x3FU);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// A character a terminal shows as nothing, or that changes how what
// follows is shown: C1 controls, zero-width characters and joiners, line
// and paragraph separators, the marks and overrides of the text's
// direction, the byte order mark.
bool misread(std::uint32_t code)
{
    return code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) ||
           (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
           (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF;
}

// With `quoting`, a quotation mark and a backslash get a backslash before them, so that the text
// can stand between quotation marks; without it they are left as they are. Other characters are
// treated alike in both modes.
std::string shownAs(std::string_view bytes, bool quoting)
{
    // Most names are printable ASCII, shown as they are.
    if (std::all_of(bytes.begin(), bytes.end(), [quoting](char byte) {
            return byte >= 0x20 && byte < 0x7F && !(quoting && (byte == '"' || byte == '\\'));
        })) {
        return std::string{bytes};
    }
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t code = 0;
        std::size_t length = characterAt(bytes, at, code);
        // A character that decodes well but would mislead is escaped whole, byte by byte: U+202E
        // is shown as \xe2\x80\xae.
        const bool escaped = length == 0 || misread(code);
        // Bytes that are no character advance by one, which keeps the loop moving and lets a valid
        // character right after a stray byte still be recognised.
        length = std::max<std::size_t>(length, 1);
        if (quoting && (bytes[at] == '"' || bytes[at] == '\\')) {
            text += '\\';
            text += bytes[at];
        } else if (escaped) {
            for (std::size_t i = 0; i < length; ++i) {
                const auto byte = static_cast<unsigned char>(bytes[at + i]);
                text += "\\x";
                text += digits[byte >> 4U];
                text += digits[byte & 0xFU];
            }
        } else {
            text += bytes.substr(at, length);
        }
        at += length;
    }
    return text;
}

}  // namespace

std::string quoted(std::string_view bytes)
{
    std::string text = "\"";
    text += shownAs(bytes, true);
    text += '"';
    return text;
}

std::string shown(std::string_view bytes)
{
    return shownAs(bytes, false);
}

std::string grouped(std::uint64_t number)
{
    std::string digits = std::to_string(number);
    // Works from the right, so an insertion does not shift the places still to come: 1234567
    // becomes 1234,567 at 7 and 1,234,567 at 4, and the loop ends at 1. Up to three digits get no
    // comma.
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, ',');
    }
    return digits;
}

// Reads at most `limit` bytes from the start of a regular file; a shorter file gives a shorter
// string and is no failure.
Status readStart(std::string_view name, std::size_t limit, std::string& bytes,
                 platform::FileKind* kind)
{
    bytes.clear();
    platform::File file;
    platform::FileKind found = platform::FileKind::absent;
    // The kind goes to the caller before the failure is looked at, so that it can say what stood
    // there instead of a regular file.
    const Status opened = platform::openRegularForReading(name, file, found);
    if (kind != nullptr) {
        *kind = found;
    }
    if (opened.failed()) {
        return opened;
    }
    bytes.resize(limit);
    std::size_t got = 0;
    const Status status =
        platform::readBlock(file, reinterpret_cast<unsigned char*>(bytes.data()), limit, got);
    // Closed by hand because its failure counts too. A failed read is the earlier cause and is
    // returned first.
    const Status closing = file.close();
    // Shrunk from `limit` to what was read, or to nothing after a failed read, so the filler bytes
    // of resize do not pass for content.
    bytes.resize(status.failed() ? 0 : got);
    return status.failed() ? status : closing;
}

// True for `C:` as well as `c:song.wav`. The length is tested first, since a name may be empty or
// a single byte.
bool startsWithDrive(std::string_view name)
{
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

std::string localName(std::string_view name)
{
    std::string local;
    localName(name, local);
    return local;
}

// Writes into the caller's string, whose memory can be used again when many names are turned one
// after another. On Windows the name stays as it is, because a backslash separates there.
void localName(std::string_view name, std::string& local)
{
    local.assign(name);
    if constexpr (!platform::isWindows) {
        if (name.find('\\') != std::string_view::npos) {
            std::replace(local.begin(), local.end(), '\\', '/');
        }
    }
}

std::string_view errorText(int number)
{
    // The texts are literals, so the views returned stay valid without an owner.
    switch (number) {
    case ErrorNumber::noMemory: return "out of memory";
    case ErrorNumber::otherFailure: return "the file operation failed";
    case ErrorNumber::noFileOpen: return "a file was read before it was opened";
    case ErrorNumber::fileNotFound: return "the file does not exist";
    case ErrorNumber::fileSlotInUse: return "a second file was opened while one was open";
    case ErrorNumber::deviceFailed: return "the device failed";
    case ErrorNumber::diskFull: return "the disk is full";
    case ErrorNumber::dataEnded: return "the file ended before a field was complete";
    case ErrorNumber::fileNameEmpty: return "the file name is empty";
    case ErrorNumber::tooManyFiles: return "too many files are open";
    case ErrorNumber::writeProtected: return "the disk is write-protected or read-only";
    case ErrorNumber::driveNotReady: return "the drive is not ready";
    case ErrorNumber::mediumFailed: return "the medium failed";
    case ErrorNumber::accessRefused: return "access is refused";
    case ErrorNumber::pathNotFound: return "a directory of the path does not exist";
    default: return "unknown error";
    }
}

namespace {

constexpr char substitute = '\x1a';

// What the list's reader, the read-back and toncopy make of the bytes of a
// name or a directory line, on this system.
NameProblem bytesProblem(std::string_view name)
{
    // A quotation mark matters only in front: `a"b` gets past this test, `"ab` does not.
    if (!name.empty() && name.front() == '"') {
        return NameProblem::leadingQuote;
    }
    // The first offending byte decides which problem is told: `a,b c` is reported for its comma,
    // not its blank.
    for (const char byte : name) {
        switch (byte) {
        case ' ': return NameProblem::blank;
        case ',': return NameProblem::comma;
        case '\r':
        case '\n': return NameProblem::lineEnd;
        case substitute: return NameProblem::endOfData;
        case '\0': return NameProblem::zeroByte;
        default: break;
        }
    }
    if constexpr (platform::isWindows) {
        // cmd runs a command file there: what it cannot read is no name.
        switch (cmdProblem(name)) {
        case CmdProblem::special: return NameProblem::shellSpecial;
        case CmdProblem::slash: return NameProblem::slash;
        case CmdProblem::none: break;
        }
    }
    return NameProblem::none;
}

}  // namespace

CmdProblem cmdProblem(std::string_view name)
{
    // One pass, a table look-up a byte: a check of a long list asks this
    // of every entry.
    static constexpr auto special = [] {
        std::array<bool, 256> table{};
        for (const char byte : cmdSpecialCharacters) {
            // Indexed as unsigned here and below: where char is signed, a byte above 0x7F would
            // otherwise give a negative index.
            table[static_cast<unsigned char>(byte)] = true;
        }
        return table;
    }();
    // A slash is only remembered while the search goes on, so a special character further right
    // still decides the answer.
    CmdProblem found = CmdProblem::none;
    for (const char byte : name) {
        if (special[static_cast<unsigned char>(byte)]) {
            return CmdProblem::special;
        }
        if (byte == '/') {
            found = CmdProblem::slash;
        }
    }
    return found;
}

// The checks run from the most basic to the most particular, and only the first problem found is
// returned. A name with several has to be asked about again once one is mended.
NameProblem nameProblem(std::string_view name)
{
    if (name.empty()) {
        return NameProblem::empty;
    }
    if (const NameProblem problem = bytesProblem(name); problem != NameProblem::none) {
        return problem;
    }
    if constexpr (!platform::isWindows) {
        // Refused here because localName turns each backslash into a slash on such a system, so
        // the name would lead to another path.
        if (name.find('\\') != std::string_view::npos) {
            return NameProblem::backslash;
        }
        if (startsWithDrive(name)) {
            return NameProblem::drive;
        }
    }
    // The limit is that of a field less the copy prefix: 255 - 6 = 249 bytes. A name of 249 passes
    // and one of 250 does not.
    if (name.size() > PreviousChoice::capacity) {
        return NameProblem::tooLong;
    }
    // Asked last: the end marker is made of bytes the checks above may well accept, and only as a
    // whole entry does it mean something else.
    return isEndMarker(name) ? NameProblem::endMarker : NameProblem::none;
}

// Makes a name that the list can hold out of any name: the old extension goes, refused bytes
// become underscores, and the stem is shortened to leave room for `suffix` and `extension`. With
// an empty suffix and `.wav`, `my song.mp3` becomes `my_song.wav`.
std::string usableName(std::string_view name, std::string_view suffix, std::string_view extension)
{
    // Each byte as a name of its own would fare: what the table refuses,
    // and a control byte, which only a terminal would misread. Asked once
    // for every byte: tonlist makes a dozen names for every sound.
    static const std::array<bool, 256> refusedBytes = [] {
        std::array<bool, 256> refused{};
        for (unsigned code = 0; code < refused.size(); ++code) {
            const char byte = static_cast<char>(code);
            const NameProblem problem = bytesProblem(std::string_view{&byte, 1});
            // Tested alone, a quotation mark is necessarily in front and would be refused
            // everywhere. It is let through here, and the loop below replaces it at the start of
            // the stem only, except on Windows, where the character list refuses it anywhere.
            refused[code] = (problem != NameProblem::none && problem != NameProblem::leadingQuote) ||
                            code < 0x20 || code == 0x7F || (!platform::isWindows && byte == '\\') ||
                            (platform::isWindows &&
                             std::string_view{"<>:\"/\\|?*"}.find(byte) != std::string_view::npos);
        }
        return refused;
    }();
    // Only the last extension is dropped, so `a.b.wav` keeps `a.b`. A dot at the very start begins
    // a hidden file's name, not an extension, and such a name is kept whole.
    const std::size_t dot = name.find_last_of('.');
    std::string stem{dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot)};
    for (std::size_t at = 0; at < stem.size(); ++at) {
        if (refusedBytes[static_cast<unsigned char>(stem[at])] || (at == 0 && stem[at] == '"')) {
            stem[at] = '_';
        }
    }
    // `C:x` becomes `C_x`. On Windows the colon has already been replaced through the table.
    if (!platform::isWindows && startsWithDrive(stem)) {
        stem[1] = '_';
    }
    // Cut at a whole character: a byte that continues one is never first.
    const std::size_t room = longestUsableName - std::min(longestUsableName, suffix.size() + extension.size());
    // Only the stem is shortened. The std::min above keeps the unsigned subtraction from wrapping
    // round when suffix and extension alone fill the limit; the room is then 0.
    if (stem.size() > room) {
        // stem[cut] is the first byte to go. While it continues a character, the cut moves left,
        // so the first byte of that character goes too. With room for 4, `abc` followed by C3 A9
        // is cut at 3, not between the two bytes.
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0U) == 0x80U) {
            --cut;
        }
        stem.resize(cut);
    }
    // Reached by an empty name or one with no room left; the result must not begin with the suffix
    // or be only an extension.
    if (stem.empty()) {
        stem.push_back('_');
    }
    stem.append(suffix);
    stem.append(extension);
    return stem;
}

// The copy must not land on its own source. When the cleaned name is the same as the source by the
// platform's comparison, `-16bit` is put before the extension.
std::string firstCopyName(std::string_view source)
{
    std::string name = usableName(source);
    return platform::sameName(name, source) ? usableName(source, "-16bit") : name;
}

std::string_view convertingTonlist()
{
    if constexpr (platform::isWindows) {
        return "tonlist --convert on Linux";
    }
    return "tonlist --convert of a build with libsndfile, as the .deb's is or one made with "
           "libsndfile1-dev (Debian) installed";
}

// Differs from nameProblem in three ways: an empty directory is accepted, a backslash is not
// refused as such, and the limit is a full field of 255 bytes, since no copy prefix is taken off
// it.
NameProblem directoryProblem(std::string_view directory)
{
    if (const NameProblem problem = bytesProblem(directory); problem != NameProblem::none) {
        // A Unix path is what a directory line holds where toncopy copies.
        if (!(problem == NameProblem::slash && !platform::isWindows)) {
            return problem;
        }
    }
    if constexpr (!platform::isWindows) {
        if (startsWithDrive(directory)) {
            return NameProblem::drive;
        }
    }
    return directory.size() > Field::capacity ? NameProblem::tooLong : NameProblem::none;
}

std::string nameProblemText(NameProblem problem)
{
    // Without a default, a compiler that checks switches over enumerations can point out a new
    // problem that has no text yet.
    switch (problem) {
    case NameProblem::none: return "";
    case NameProblem::empty: return "empty: the copy command would name no source";
    case NameProblem::blank:
        return "a blank: the copy command writes names as they stand, so neither a shell nor "
               "toncopy can tell source from target, and the previous choice read back stops "
               "at it";
    case NameProblem::comma:
        return "a comma: it ends a field of the list, and the previous choice read back stops "
               "at it";
    case NameProblem::leadingQuote:
        return "a quotation mark at the start: the list's reader takes it for the start of a "
               "quoted field";
    case NameProblem::lineEnd:
        return "a line end (CR or LF): it ends a field of the list";
    case NameProblem::endOfData:
        return "a byte 0x1A (Ctrl+Z): it ends the list's data wherever it stands";
    case NameProblem::zeroByte: return "a zero byte: toncopy refuses a line that holds one";
    case NameProblem::backslash:
        return "a backslash: toncopy reads it as a path separator, as in a name written for "
               "Windows, and finds no such file";
    case NameProblem::drive:
        return "a drive letter at the start: toncopy refuses it on a system that has no drives";
    case NameProblem::shellSpecial:
        return "one of cmd's special characters (" + std::string{cmdSpecialCharactersText} +
               "): cmd reads it as its own syntax (a copy joins files at a +, and parts names "
               "at a ; or =), and the copy fails or copies something else";
    case NameProblem::slash:
        return "a /: cmd reads it as the start of a switch, and the copy fails";
    case NameProblem::tooLong:
        // The number is taken from the same constant nameProblem tests, so the text and the check
        // cannot drift apart.
        return "longer than the " + std::to_string(PreviousChoice::capacity) +
               " bytes that the previous choice holds: read back cut, it is never recognised, so "
               "it can be drawn twice in a row";
    case NameProblem::endMarker:
        return "the end marker `" + std::string{endMarker} + "`: it would end the entries";
    }
    return "";
}

bool isProgramFile(std::string_view name)
{
    // Both profiles are asked, not just the one in use, so the list and command files of either
    // are recognised in a shared folder.
    return std::any_of(bothProfiles.begin(), bothProfiles.end(), [name](const VariantProfile* profile) {
        return platform::sameName(name, profile->listFileName) ||
               platform::sameName(name, profile->commandFileName);
    });
}

bool isSoundName(std::string_view name)
{
    // With the music that only ffmpeg decodes: a song's name is told about
    // whatever the file holds.
    static constexpr std::string_view extensions[] = {".wav", ".ogg", ".oga", ".mp3", ".flac", ".opus",
                                                      ".m4a", ".m4b", ".aac", ".wma", ".mka", ".ape",
                                                      ".wv",  ".mpc", ".tta", ".amr", ".dsf", ".dff"};
    return std::any_of(std::begin(extensions), std::end(extensions),
                       [name](std::string_view extension) {
                           // The name must be longer than the extension: a file called just `.wav`
                           // is not a sound name, and the subtraction below cannot wrap.
                           return name.size() > extension.size() &&
                                  ascii::equalIgnoringCase(
                                      name.substr(name.size() - extension.size()), extension);
                       });
}

// Entries and directory go in unchecked and unquoted, so they need to have passed nameProblem and
// directoryProblem: a line end within an entry would make two of it.
std::string listFileContent(const VariantProfile& profile, const std::vector<std::string>& entries,
                            std::string_view directory, bool quiet)
{
    const std::string_view lineEnd = commandformat::lineEnd;
    std::string content;
    for (const std::string& entry : entries) {
        content += entry;
        content += lineEnd;
    }
    // After the end marker, meaning goes by position: first the directory line, then the quiet
    // line. Both are written even when empty; leaving out an empty directory would put the quiet
    // keyword in its place.
    content += endMarker;
    content += lineEnd;
    content += directory;
    content += lineEnd;
    content += quiet ? profile.quietKeyword : "";
    content += lineEnd;
    return content;
}

std::string shellWord(std::string_view text)
{
    // Empty text is not plain: unquoted it would vanish from the command, and the next word would
    // take its place.
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789._-/\\:+=@") == std::string_view::npos;
    if (plain) {
        return std::string{text};
    }
    if constexpr (platform::isWindows) {
        // cmd has no escape inside double quotes; a name with a quote in it
        // cannot be written at all.
        std::string word = "\"";
        word += text;
        word += '"';
        return word;
    }
    std::string word = "'";
    for (const char byte : text) {
        // Nothing can be escaped within single quotes, so the word is closed, an escaped quote
        // added and the word opened again: `it's` becomes 'it'\''s'.
        if (byte == '\'') {
            word += "'\\''";
        } else {
            word += byte;
        }
    }
    word += '\'';
    return word;
}

std::string inFolder(std::string_view folder, std::string_view name)
{
    // Without a folder the name stays relative to the current directory; a separator put before it
    // would make it a path from the root.
    if (folder.empty()) {
        return std::string{name};
    }
    const char last = folder.back();
    // A folder that already ends in a separator gets no second one: `/` and `a.wav` give `/a.wav`,
    // `music` and `a.wav` give `music/a.wav` on Linux.
    const bool separated = last == '/' || (platform::isWindows && last == '\\');
    return std::string{folder} + (separated ? "" : std::string(1, platform::pathSeparator)) +
           std::string{name};
}

std::string ffmpegCommand(std::string_view folder, std::string_view source, std::string_view copy)
{
    const auto path = [folder](std::string_view name) {
        std::string whole = inFolder(folder, name);
        const bool rooted = !whole.empty() && (whole.front() == '/' || whole.front() == platform::pathSeparator ||
                                               (platform::isWindows && whole.size() > 1 && whole[1] == ':'));
        // A relative path is made to start with `./`: ffmpeg would take a name such as `-x.wav`
        // for an option, and one such as `a:b.wav` for a protocol. Quoting does not help there,
        // since the shell removes it before ffmpeg sees the name.
        if (!rooted && !whole.starts_with("./") && !whole.starts_with("../")) {
            whole.insert(0, std::string{"."} + platform::pathSeparator);
        }
        // Quoted last, so that folder, separator and name form a single shell word.
        return shellWord(whole);
    };
    return "ffmpeg -i " + path(source) + " " + path(copy);
}

std::string_view kindText(platform::FileKind kind)
{
    // Each text continues a sentence that starts with the file's name, so it begins with a verb
    // and has no full stop.
    switch (kind) {
    case platform::FileKind::absent: return "does not exist";
    case platform::FileKind::regular: return "is a regular file";
    case platform::FileKind::directory: return "is a directory";
    case platform::FileKind::pipe: return "is not a regular file (a named pipe)";
    case platform::FileKind::device: return "is not a regular file (a device)";
    case platform::FileKind::nullDevice: return "is not a regular file (the null device)";
    case platform::FileKind::fullDevice: return "is not a regular file (the full device)";
    case platform::FileKind::other:
        return "is not a regular file (a socket, links in a loop, or the like)";
    case platform::FileKind::unreachable:
        return "cannot be reached (a name on its path is not a folder)";
    case platform::FileKind::refusedLink: return refusedLinkText();
    case platform::FileKind::refusedPipe:
        return "is another user's named pipe, which is never opened: in a sticky folder that "
               "others may write, only the pipes of this user and of the folder's owner are opened";
    }
    return "";
}

std::string nameTroubleText(platform::NameTrouble trouble)
{
    using platform::NameTrouble;
    if constexpr (!platform::isWindows) {
        // Every byte but / and NUL may stand in a name here; only a Windows
        // program meets these.
        switch (trouble) {
        case NameTrouble::none: return {};
        case NameTrouble::notSpelled: return "its name holds a character the system cannot spell";
        case NameTrouble::refusedCharacter: return "its name holds a character the system refuses";
        case NameTrouble::trailingDotOrBlank: return "its name ends in a dot or a blank";
        case NameTrouble::device: return "Windows takes its name for a device";
        }
        return {};
    }
    switch (trouble) {
    case NameTrouble::none: return {};
    case NameTrouble::notSpelled:
        // The code page is asked for at run time, since the same name can be spelled under one and
        // not under another.
        return "its name holds a character that code page " +
               std::to_string(platform::codePages().programs) +
               " cannot spell, so no program here can open it by its name";
    case NameTrouble::refusedCharacter:
        return "its name holds a character Windows refuses in a name (< > : \" / \\ | ? * or a "
               "control character), so no program here can open it";
    case NameTrouble::trailingDotOrBlank:
        return "its name ends in a dot or a blank, which Windows drops, so the name leads to "
               "another file";
    case NameTrouble::device:
        return "Windows takes its name for a device (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to "
               "LPT9, CONIN$, CONOUT$), whatever its extension";
    }
    return {};
}

// On Windows the name is judged before the kind found.
std::string kindOfName(std::string_view name, platform::FileKind kind)
{
    if (platform::isWindows && platform::isDeviceName(name)) {
        // The device answers to the name, so what the folder holds under it
        // is never reached.
        return "is not a regular file: " +
               nameTroubleText(platform::NameTrouble::device);
    }
    return std::string{kindText(kind)};
}

std::string failureText(const Status& status)
{
    std::string words{errorText(status.number)};
    // The system's words are added in brackets only when there is a code, as in "access is refused
    // (Permission denied)".
    if (status.systemCode != 0) {
        words += " (";
        words += platform::systemErrorText(status.systemCode);
        words += ")";
    }
    return words;
}

bool folderNotListed(const Status& status)
{
    if (!status.failed() || !callFailed(status)) {
        return false;
    }
    // Built only after callFailed has ruled out a null `call`, which a string_view must not be
    // made from.
    const std::string_view call = status.call;
    return call == "opendir" || call == "readdir";
}

// Both are needed for a message that names the call: its name, and a code to put into words.
// failureOn falls back to failureText when either is missing.
bool callFailed(const Status& status)
{
    return status.call != nullptr && status.systemCode != 0;
}

// Names the call, the file and the reason, as in `rename "a" to "b": Permission denied`;
// `renamedTo` is left out when empty.
std::string failureOn(const Status& status, std::string_view file, std::string_view renamedTo)
{
    if (!callFailed(status)) {
        return failureText(status);
    }
    // Limited to names without a slash, because only for them is the current directory the folder
    // in question.
    if (folderNotListed(status) && file.find('/') == std::string_view::npos) {
        // The name is not there as written; what failed is the folder's
        // listing, looked at for the name in another case.
        std::error_code unknown;
        // The error_code form does not throw; when the current directory cannot be told, the
        // message shows "." instead.
        const std::filesystem::path folder = std::filesystem::current_path(unknown);
        return "not there as written, and its folder " +
               companion::quoted(unknown ? std::string{"."} : folder.string()) +
               " cannot be listed to find it in another case: " +
               platform::systemErrorText(status.systemCode);
    }
    std::string words = status.call;
    words += ' ';
    words += quoted(file);
    if (!renamedTo.empty()) {
        words += " to ";
        words += quoted(renamedTo);
    }
    words += ": ";
    words += platform::systemErrorText(status.systemCode);
    return words;
}

std::string_view writeLockText(platform::WriteLock lock)
{
    switch (lock) {
    case platform::WriteLock::appendOnly:
        return "is append-only (chattr +a): it may only grow, so it can be neither rewritten "
               "nor replaced, by root neither";
    case platform::WriteLock::immutable:
        return "is immutable (chattr +i): nothing may change it, root neither";
    case platform::WriteLock::none: break;
    }
    return "";
}

// Every lock but `immutable` gives the append-only command, `none` included, so this is for a lock
// already found. The path is inserted as it stands, without shell quoting.
std::string writeUnlockCommand(platform::WriteLock lock, std::string_view path)
{
    return std::string{lock == platform::WriteLock::immutable ? "chattr -i " : "chattr -a "} +
           std::string{path};
}

// One wording for both users, kindText and enterFolder; it continues a sentence begun with the
// file's name.
std::string_view refusedLinkText()
{
    return "is, or leads through, a symbolic link that is not followed: in a sticky folder "
           "that others may write, only the links of this user and of the folder's owner are "
           "followed";
}

}  // namespace companion
