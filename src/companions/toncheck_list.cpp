// toncheck's reading of a list file at which a run stops: why, in the
// words of the fault it meets, with what the raw bytes show that the
// fields no longer tell.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ascii.h"
#include "companions/companion.h"
#include "errors.h"
#include "field_reader.h"
#include "list_file.h"
#include "platform/companion_platform.h"
#include "companions/toncheck.h"
#include "variants/variant_profile.h"

namespace toncheck {

namespace {

// The raw bytes looked at for the line ends.
constexpr std::size_t lineEndSample = 65536;
constexpr char substitute = '\x1a';


// True for a field a hand meant as the end marker: `end` in another case,
// with blanks or quotes about it, with two letters swapped, or one letter
// off.
bool nearlyEndMarker(std::string_view field)
{
    if (isEndMarker(field) || field.size() > 16) {
        return false;
    }
    std::string bare;
    for (const char byte : field) {
        if (byte != ' ' && byte != '"' && byte != '\t') {
            bare += ascii::lower(byte);
        }
    }
    if (bare == endMarker) {
        return true;
    }
    std::string sorted = bare;
    std::sort(sorted.begin(), sorted.end());
    if (sorted == "den") {
        return true;
    }
    // One letter added, left out or changed.
    const std::string_view marker = endMarker;
    const auto oneOff = [](std::string_view longer, std::string_view shorter) {
        for (std::size_t skip = 0; skip < longer.size(); ++skip) {
            if (std::string{longer.substr(0, skip)} + std::string{longer.substr(skip + 1)} ==
                shorter) {
                return true;
            }
        }
        return false;
    };
    if (bare.size() == marker.size() + 1) {
        return oneOff(bare, marker);
    }
    if (bare.size() + 1 == marker.size()) {
        return oneOff(marker, bare);
    }
    if (bare.size() == marker.size()) {
        std::size_t differ = 0;
        for (std::size_t i = 0; i < bare.size(); ++i) {
            if (bare[i] != marker[i]) {
                ++differ;
            }
        }
        return differ == 1;
    }
    return false;
}

// Reads the fields of a list that has no end marker as the run does, to
// tell how many it read and which nearly was the marker.
std::string fieldsWithoutAnEnd(const VariantProfile& profile)
{
    EntryWalk walk{companion::listBlock()};
    if (walk.open(profile).failed()) {
        return {};
    }
    Field field;
    bool marker = false;
    std::uint32_t count = 0;
    std::string nearMisses;
    std::size_t named = 0;
    while (!walk.next(field, marker).failed() && !marker &&
           count < countCeiling) {
        ++count;
        if (nearlyEndMarker(field.view()) && named < namesPerWarning) {
            nearMisses += (named == 0 ? "" : ", ") + std::string{"field "} + number(count) + " " +
                          companion::quoted(field.view());
            ++named;
        }
    }
    walk.abandon();
    std::string text = "it read " + companion::grouped(count) + (count == 1 ? " field" : " fields") +
                       " before the data ended";
    if (!nearMisses.empty()) {
        text += "; nearly the marker, but not exactly `end`: " + nearMisses;
    }
    return text;
}

}  // namespace

RawBytes scanRawBytes(std::string_view name)
{
    RawBytes found;
    platform::File file;
    if (platform::openForReading(name, file).failed()) {
        return found;
    }
    std::string block(lineEndSample, '\0');
    std::uint64_t offset = 0;
    char before = '\0';
    for (;;) {
        std::size_t got = 0;
        if (platform::readBlock(file, reinterpret_cast<unsigned char*>(block.data()), block.size(),
                                got)
                .failed()) {
            break;
        }
        // Only the first block tells the line ends; past it, the data's end
        // alone is looked for, a block at a time.
        for (std::size_t i = 0; offset == 0 && i < got; ++i) {
            const char byte = block[i];
            if (byte == '\n') {
                found.bareLineFeeds = found.bareLineFeeds || before != '\r';
                found.emptyLines = found.emptyLines || before == '\n';
            }
            before = byte;
        }
        if (const std::size_t at = std::string_view{block.data(), got}.find(substitute);
            at != std::string_view::npos) {
            found.haveSubstitute = true;
            found.substituteAt = offset + at;
        }
        offset += got;
        if (got < block.size() || found.haveSubstitute) {
            break;
        }
    }
    file.closeQuietly();
    return found;
}

namespace {

// What is said of a stop at the list: its cause and its fix.
struct StopText {
    std::string cause;
    std::string fix;
};

// `fields` tells, for a list without an end marker, what the run read.
StopText listStopText(ListStop stop, const std::string& name, Status status, const RawBytes& raw,
                      const std::string& fields)
{
    const std::string lineEndNote =
        raw.bareLineFeeds
            ? " This file has LF line ends: an empty line in it is skipped, not read as an "
              "empty field."
            : "";
    const std::string emptyFieldFix =
        " For an empty line in a file with LF line ends write \"\" or a single comma.";
    switch (stop) {
    case ListStop::unreadable:
        return {name + ": " + companion::failureOn(status, name) + ".",
                "check that " + name + " is a file you may read, on a working drive."};
    case ListStop::substitute:
        return {"the byte 0x1A (Ctrl+Z) at offset " + companion::grouped(raw.substituteAt) +
                    " of " + name + " ends the list's data there: nothing after it is read.",
                "remove that byte (an editor that shows control characters finds it), so that "
                "the end marker, the directory line and the option line after it are read."};
    case ListStop::noEndMarker:
        return {"the list has no end marker: no field is exactly `end`; " + fields + ".",
                "add a line holding exactly `end` (lower case, nothing else) after the last "
                "entry, then the directory line and the option line."};
    case ListStop::noDirectoryLine:
        return {"the list ends right after `end`: there is no directory line." + lineEndNote,
                "add the directory line (empty for the current folder) and the option line, "
                "each ended by a line end." + emptyFieldFix};
    case ListStop::noOptionLine:
        return {"the list ends before the option line is complete: it is missing, or it is the "
                "last bytes of the file with no line end after it." + lineEndNote,
                "end the option line (`quiet`, or an empty line) with a line end." + emptyFieldFix};
    case ListStop::refused:
    case ListStop::unendedField:
        break;
    }
    return {"the list ended before a field was complete.",
            "end every line of " + name + " with a line end."};
}

}  // namespace

void explainListFailure(const VariantProfile& profile, std::string_view list,
                        platform::FileKind kind, const StepResult& failure, const RawBytes& raw,
                        Output& out)
{
    const std::string name{list};
    const ListStop stop = listStop(kind, failure, raw);
    if (stop == ListStop::refused) {
        stopAtRefused(failure, name, kind, out);
        return;
    }
    // Only a list without its marker is read again, to say what it holds.
    const StopText text = listStopText(stop, name, failure.status, raw,
                                       stop == ListStop::noEndMarker ? fieldsWithoutAnEnd(profile)
                                                                     : std::string{});
    out.stop(failure, text.cause, text.fix);
}

}  // namespace toncheck
