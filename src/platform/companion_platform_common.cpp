// What the companions' part of the platform layer does alike on both
// systems, on top of the primitives each gives (platform_common.h): the
// standard streams, names compared, devices told, a folder's names.

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "ascii.h"
#include "platform/companion_platform.h"
#include "platform/platform_common.h"

namespace platform {

// Moves whole blocks to and from a file by repeating the single positioned calls of the detail
// layer, each going on where the last one stopped. Reading may end short at the end of the file
// and still succeed, while writing either places every byte or fails. The folder listings build on
// each other: full entries are read, those with unusable names dropped, and then bare names taken
// from the rest.
Status readBlockAt(const File& file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
                   std::size_t& got)
{
    got = 0;
    while (got < size) {
        std::size_t count = 0;
        // With size 10 and a first read of 6, the next asks for 4 bytes at offset + 6. On failure,
        // got still tells how many bytes arrived before it.
        if (const Status status = detail::readOnceAt(file.handle(), offset + got, buffer + got, size - got, count);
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

Status writeAllAt(const File& file, std::uint64_t offset, const char* bytes, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        std::size_t count = 0;
        if (const Status status =
                detail::writeOnceAt(file.handle(), offset + written, bytes + written, size - written, count);
            status.failed()) {
            return status;
        }
        // Without this, a write that takes nothing yet reports no error would repeat forever.
        if (count == 0) {
            return Status{ErrorNumber::diskFull, 0};
        }
        written += count;
    }
    return {};
}

Status writeStandardOutput(std::string_view text)
{
    return detail::writeEvery(detail::standardOutput(), text.data(), text.size());
}

Status writeStandardError(std::string_view text)
{
    return detail::writeEvery(detail::standardError(), text.data(), text.size());
}

bool sameName(std::string_view first, std::string_view second)
{
    return ascii::equalIgnoringCase(first, second);
}

bool isDeviceName(std::string_view name)
{
    return !detail::deviceNameOf(name).empty();
}

Status listFolder(std::vector<FolderEntry>& names)
{
    // Kept rather than returned at once, so that entries gathered before a failure are filtered
    // too.
    const Status status = listFolderEntries(names);
    // A name the interface cannot spell leads to no file, or to another.
    std::erase_if(names, [](const FolderEntry& entry) {
        return entry.trouble != NameTrouble::none && entry.trouble != NameTrouble::device;
    });
    return status;
}

Status listFolder(std::vector<std::string>& names)
{
    names.clear();
    std::vector<FolderEntry> entries;
    const Status status = listFolder(entries);
    // Runs after a failed listing as well: the caller gets the names that were read along with the
    // failure.
    std::transform(entries.begin(), entries.end(), std::back_inserter(names),
                   [](FolderEntry& entry) { return std::move(entry.name); });
    return status;
}

}  // namespace platform
