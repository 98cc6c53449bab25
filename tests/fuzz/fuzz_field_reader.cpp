// Differential fuzzing of the field reader and both list passes: the input
// as a real file read in 128-byte blocks must give exactly the fields, and
// fail exactly where, the same bytes give in memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "field_reader.h"
#include "file_slot.h"
#include "fuzz_support.h"
#include "list_file.h"
#include "reader_model.h"

namespace {

// Writes each input to a file, reads it back through the field reader and the list passes, and
// holds the results against a model that parses the same bytes in memory. The entry point makes
// the file and the model first, since both checks open the file by the profile's name. checkFields
// compares field by field up to this bound, and checkListPasses then compares the header and a few
// entries. Each check ends by requiring that the file slot is free, so that one input leaves
// nothing open for the next.
constexpr std::size_t mostFields = 4096;
const VariantProfile profile = {"f.dat", "f.bat", "f.wav", "banner", "quiet", "f"};

void checkFields(const ModelRead& model)
{
    FieldReader reader;
    require(!reader.open(profile.listFileName).failed(), "the open failed");
    std::size_t delivered = 0;
    Field field;
    while (delivered < mostFields) {
        const Status failure = reader.readField(field);
        if (failure.failed()) {
            require(failure.number == 62, "a failure other than the end of the data");
            require(delivered == model.fields.size(), "the data ended early");
            break;
        }
        require(field.size() <= 255, "a field longer than 255 bytes");
        require(delivered < model.fields.size(), "a field after the data ended");
        require(field.view() == model.fields[delivered], "a field differs");
        ++delivered;
    }
    // Only a loop that stopped at the bound still has the file open; after a failed read the slot
    // must be free with no close from here.
    if (delivered == mostFields) {
        require(!reader.close().failed(), "the close failed");
    }
    require(!fileSlotInUse(), "the file slot is still held");
}

void checkListPasses(const ModelRead& model)
{
    // The model's header: fields up to "end", then two more.
    std::size_t marker = 0;
    while (marker < model.fields.size() && model.fields[marker] != "end") {
        ++marker;
    }
    // Both lines after the marker must exist: with "end" at index 3, at least six fields. Without
    // a marker, marker equals the size and this is false.
    const bool complete = marker + 2 < model.fields.size();

    EntryWalk reader;
    ListHeader header;
    const StepResult counted = readListHeader(profile, reader, header);
    if (counted.failed()) {
        require(counted.status.number == 62, "the count pass failed with another number");
        require(!complete, "the count pass failed on a complete header");
        require(!fileSlotInUse(), "the file slot is still held after the count pass");
        return;
    }
    require(!reader.close().failed(), "the close failed");
    require(complete, "the count pass read a header the model cannot");
    // Counts in float from -1, one step for each field through the marker, so a marker at index 3
    // gives 3 entries and one at index 0 gives none.
    float count = -1.0F;
    for (std::size_t i = 0; i <= marker; ++i) {
        count += 1.0F;
    }
    require(header.entryCount == count, "the entry count differs");
    require(header.directoryLine.view() == model.fields[marker + 1], "the directory line differs");
    require(header.optionLine.view() == model.fields[marker + 2], "the option line differs");

    const auto n = static_cast<std::size_t>(header.entryCount);
    // First, middle and last entry, counted from 1: five entries give 1, 3 and 5. An empty list
    // gives 1, 0 and 0, which the range test below skips.
    for (const std::size_t position : {std::size_t{1}, (n + 1) / 2, n}) {
        if (position >= 1 && position <= n) {
            Field entry;
            require(!readEntry(profile, static_cast<float>(position), entry).failed(),
                    "the pick pass failed on a complete list");
            require(entry.view() == model.fields[position - 1], "the pick pass took another entry");
        }
    }
    // One past the entries is the end marker: never an entry.
    Field beyond;
    require(readEntry(profile, static_cast<float>(n + 1), beyond).status.number == 62,
            "the pick pass took the end marker");
    require(!fileSlotInUse(), "the file slot is still held after the pick pass");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    enterFuzzFolder();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    writeFuzzFile(profile.listFileName.data(), bytes);
    // One field more than checkFields reads, so that a longer input shows as such and is kept from
    // the list passes, whose checks need the model's fields complete.
    const ModelRead model = modelFields(bytes, mostFields + 1);
    checkFields(model);
    if (model.fields.size() <= mostFields) {
        checkListPasses(model);
    }
    return 0;
}
