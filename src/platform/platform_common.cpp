// What both platform layers do alike, on top of the primitives each gives
// (platform_common.h): the read and write loops, the standard streams, the
// names and the exit.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "ascii.h"
#include "platform/platform.h"
#include "platform/platform_common.h"

namespace platform {

namespace {
bool outputWasClosed = false;
}  // namespace

void detail::noteStandardOutputClosed()
{
    outputWasClosed = true;
}

bool standardOutputWasClosed()
{
    return outputWasClosed;
}

Status File::close()
{
    if (handle_ == noFile) {
        return {};
    }
    return detail::closeHandle(std::exchange(handle_, noFile));
}

void File::closeQuietly()
{
    static_cast<void>(close());
}

Status readBlock(const File& file, unsigned char* buffer, std::size_t size, std::size_t& got)
{
    got = 0;
    // A pipe may hand out a block in pieces; only the end of the data makes
    // the block short.
    while (got < size) {
        std::size_t count = 0;
        if (const Status status = detail::readOnce(file.handle(), buffer + got, size - got, count);
            status.failed()) {
            return status;
        }
        if (count == 0) {
            break;
        }
        got += count;
    }
    return {};
}

Status detail::writeEvery(FileHandle file, const char* bytes, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        std::size_t count = 0;
        if (const Status status = detail::writeOnce(file, bytes + written, size - written, count);
            status.failed()) {
            return status;
        }
        if (count == 0) {
            // Nothing taken and no error: the disk is as full as it gets.
            return Status{ErrorNumber::diskFull, 0};
        }
        written += count;
    }
    return {};
}

Status writeAll(const File& file, const char* bytes, std::size_t size)
{
    return detail::writeEvery(file.handle(), bytes, size);
}

std::string_view detail::deviceNameOf(std::string_view name)
{
    // Every device's name is three to seven letters and a digit or $ long
    // before its extension: a longer last part, with no dot, blank or colon
    // to end it early, is none (a check of a long list asks every entry).
    std::string_view part = name;
    std::size_t start = 0;
    // Most names have no folder part: two quick looks say so.
    if (part.find('/') != std::string_view::npos || part.find('\\') != std::string_view::npos) {
        start = part.size();
        while (start > 0 && part[start - 1] != '\\' && part[start - 1] != '/') {
            --start;
        }
    }
    if (start > 0) {
        part.remove_prefix(start);
    } else if (part.size() >= 2 && part[1] == ':' && ascii::lower(part[0]) >= 'a' &&
               ascii::lower(part[0]) <= 'z') {
        part.remove_prefix(2);  // C:NUL is NUL
    }
    constexpr std::size_t longestDevice = 7;  // conout$
    if (part.size() > longestDevice) {
        const std::string_view lead = part.substr(0, longestDevice + 1);
        if (std::none_of(lead.begin(), lead.end(),
                         [](char byte) { return byte == '.' || byte == ':' || byte == ' '; })) {
            return {};
        }
    }
    // Windows drops what ends a name ("nul.", "nul ", "nul:"), then looks at
    // what stands before the extension, blanks before the dot dropped too.
    while (!part.empty() && (part.back() == '.' || part.back() == ' ' || part.back() == ':')) {
        part.remove_suffix(1);
    }
    part = part.substr(0, part.find_first_of(".:"));
    while (!part.empty() && part.back() == ' ') {
        part.remove_suffix(1);
    }
    constexpr std::array<std::string_view, 6> devices = {"con", "prn", "aux", "nul", "conin$",
                                                         "conout$"};
    if (std::any_of(devices.begin(), devices.end(),
                    [part](std::string_view device) { return ascii::equalIgnoringCase(part, device); })) {
        return part;
    }
    const bool port = part.size() == 4 && part[3] >= '0' && part[3] <= '9' &&
                      (ascii::equalIgnoringCase(part.substr(0, 3), "com") ||
                       ascii::equalIgnoringCase(part.substr(0, 3), "lpt"));
    return port ? part : std::string_view{};
}

std::string_view detail::folderPart(std::string_view path)
{
    const std::size_t slash =
        isWindows ? path.find_last_of("\\/") : path.find_last_of(pathSeparator);
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

namespace {

// A new file's name, written here alone: temporaryNameBeside makes it and
// isLeftover knows it. The mark leads: a dot hides the file from a POSIX
// listing; Windows hides nothing by a dot, and a tilde marks a temporary
// file there. Both are known on both systems, since a folder is carried
// between them.
constexpr char posixMark = '.';
constexpr char windowsMark = '~';
constexpr char newFileMark = isWindows ? windowsMark : posixMark;
constexpr char processLead = '.';
constexpr char attemptLead = '-';
constexpr std::string_view newFileEnd = ".new";

// Windows' ReplaceFile, which releases up to 1.2.0 used, leaves its backup
// under a name from GetTempFileName: rf, one to four hex digits, .tmp. Every
// rf*.tmp is taken for one, as tonlist(1) says: no sound has that name.
constexpr std::string_view replaceFileLead = "rf";
constexpr std::string_view replaceFileEnd = ".tmp";

bool allDigits(std::string_view text, std::string_view digits)
{
    return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

bool isNewFileName(std::string_view name)
{
    if (name.size() < 2 || (name.front() != posixMark && name.front() != windowsMark) ||
        name.size() <= newFileEnd.size() ||
        name.substr(name.size() - newFileEnd.size()) != newFileEnd) {
        return false;
    }
    name.remove_suffix(newFileEnd.size());
    const std::size_t dash = name.find_last_of(attemptLead);
    if (dash == std::string_view::npos || !allDigits(name.substr(dash + 1), "0123456789")) {
        return false;
    }
    name = name.substr(0, dash);
    const std::size_t dot = name.find_last_of(processLead);
    // The mark, at least one byte of the target's name, then the process.
    return dot != std::string_view::npos && dot >= 2 &&
           allDigits(name.substr(dot + 1), "0123456789");
}

bool isReplaceFileName(std::string_view name)
{
    return name.size() >= replaceFileLead.size() + replaceFileEnd.size() &&
           ascii::equalIgnoringCase(name.substr(0, replaceFileLead.size()), replaceFileLead) &&
           ascii::equalIgnoringCase(name.substr(name.size() - replaceFileEnd.size()),
                                    replaceFileEnd);
}

}  // namespace

bool isLeftover(std::string_view name)
{
    const std::string_view last = name.substr(detail::folderPart(name).size());
    return isNewFileName(last) || isReplaceFileName(last);
}

bool detail::temporaryNameBeside(const SystemName& target, unsigned long process,
                                 unsigned attempt, SystemName& temporary)
{
    const std::string_view path = target.text;
    const std::string_view directory = folderPart(path);
    const std::string_view base = path.substr(directory.size());
    if (attempt >= temporaryAttempts) {
        return false;
    }
    std::string name{directory};
    name += newFileMark;
    name += base;
    name += processLead;
    name += std::to_string(process);
    name += attemptLead;
    name += std::to_string(attempt);
    name += newFileEnd;
    if (name.size() >= sizeof temporary.text) {
        return false;
    }
    temporary = systemName(name);
    return temporary.fits;
}

bool detail::longestTemporaryNameBeside(const SystemName& target, SystemName& longest)
{
    // A process number takes at most ten digits on either system.
    return temporaryNameBeside(target, 4294967295UL, temporaryAttempts - 1, longest);
}

void exitProgram()
{
    std::exit(0);
}

}  // namespace platform
