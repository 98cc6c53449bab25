// What both platform layers do alike, on top of the primitives each gives
// (platform_common.h): the read and write loops, the standard streams, the
// names and the exit.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascii.h"
#include "platform.h"
#include "platform_common.h"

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

void File::discard()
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

namespace {

Status writeEvery(FileHandle file, const char* bytes, std::size_t size)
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

}  // namespace

Status writeAll(const File& file, const char* bytes, std::size_t size)
{
    return writeEvery(file.handle(), bytes, size);
}

Status writeStandardOutput(std::string_view text)
{
    return writeEvery(detail::standardOutput(), text.data(), text.size());
}

Status writeStandardError(std::string_view text)
{
    return writeEvery(detail::standardError(), text.data(), text.size());
}

bool sameName(std::string_view first, std::string_view second)
{
    return ascii::equalIgnoringCase(first, second);
}

std::string_view detail::folderPart(std::string_view path)
{
    const std::size_t slash =
        isWindows ? path.find_last_of("\\/") : path.find_last_of(pathSeparator);
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

bool detail::temporaryNameBeside(const SystemName& target, char mark, unsigned long process,
                                 unsigned attempt, SystemName& temporary)
{
    const std::string_view path = target.text;
    const std::string_view directory = folderPart(path);
    const std::string_view base = path.substr(directory.size());
    char suffix[48];
    const int length = std::snprintf(suffix, sizeof suffix, ".%lu-%u.new", process, attempt);
    if (length <= 0 || directory.size() + 1 + base.size() + static_cast<std::size_t>(length) >=
                           sizeof temporary.text) {
        return false;
    }
    char* at = temporary.text;
    at = std::copy(directory.begin(), directory.end(), at);
    *at++ = mark;
    at = std::copy(base.begin(), base.end(), at);
    std::memcpy(at, suffix, static_cast<std::size_t>(length) + 1);
    temporary.fits = true;
    return true;
}

void exitProgram()
{
    std::exit(0);
}

}  // namespace platform
