// Fuzzing the read-back of the previous choice: whatever the command file
// holds, the run either stops with the right error or takes exactly the
// bytes after the six-byte prefix up to the first blank.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "file_slot.h"
#include "fuzz_support.h"
#include "command_file.h"
#include "reader_model.h"

namespace {
const VariantProfile profile = {"f.dat", "f.bat", "f.wav", "banner", "quiet", "f"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    enterFuzzFolder();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    writeFuzzFile(profile.commandFileName.data(), bytes);
    const ModelRead model = modelFields(bytes, 1);
    PreviousChoice previous;
    const StepResult failure = readPreviousChoice(profile, previous);
    if (failure.failed()) {
        require(failure.status.number == 62 && failure.location == ErrorLocation::previousRead,
                "a failure other than the end of the data");
        require(model.fields.empty(), "a stop on a file that holds a field");
    } else {
        require(!model.fields.empty(), "a previous choice from a file with no field");
        const std::string& line = model.fields[0];
        const std::string rest = line.size() > 6 ? line.substr(6) : std::string();
        require(previous.view() == rest.substr(0, rest.find(' ')), "the previous choice differs");
        require(previous.size() <= 249, "a previous choice longer than 249 bytes");
    }
    require(!fileSlotInUse(), "the file slot is still held");
    return 0;
}
