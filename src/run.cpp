#include "run.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "draw.h"
#include "error_stop.h"
#include "field_reader.h"
#include "file_slot.h"
#include "list_file.h"
#include "platform/platform.h"
#include "previous_choice.h"

namespace {

constexpr std::string_view copyPrefix = "@copy ";
constexpr std::string_view entrySeparator = " ";
constexpr std::string_view quietSwitch = " /Q";
constexpr std::string_view lineEnd = "\r\n";

// Redrawing a repeat gives up after this long, whatever the clock does.
constexpr std::int64_t retryLimitMilliseconds = 1000;

// Prefix, entry, blank, directory line, target name (a profile's, well under
// 32 bytes), switch: no part can outgrow its share.
using CommandLine = ByteString<6 + Field::capacity + 1 + Field::capacity + 32 + 3>;

// Three clock readings, one generator step, one pick pass.
Field drawEntry(const VariantProfile& profile, float entryCount)
{
    const double t1 = secondsForTicks(platform::clockTicks());
    const double t2 = secondsForTicks(platform::clockTicks());
    const double t3 = secondsForTicks(platform::clockTicks());
    const std::uint32_t state = advanceGenerator(seedGenerator(t1, t2, t3));
    return readEntry(profile, drawnPosition(entryCount, state));
}

// Draws until the choice differs from the previous one. Draws in one clock
// tick repeat each other, so a rejected draw waits briefly before the next;
// when the list offers nothing else, or after about a second, the repeat is
// taken rather than hang the run.
Field drawChoice(const VariantProfile& profile, float entryCount, const Field& previous)
{
    const std::int64_t started = platform::steadyMilliseconds();
    bool listChecked = false;
    for (;;) {
        const Field chosen = drawEntry(profile, entryCount);
        if (choiceStands(chosen.view(), previous.view())) {
            return chosen;
        }
        if (!listChecked) {
            listChecked = true;
            if (!listOffersOtherEntry(profile, entryCount, previous.view())) {
                return chosen;
            }
        }
        if (platform::steadyMilliseconds() - started >= retryLimitMilliseconds) {
            return chosen;
        }
        platform::pauseBriefly();
    }
}

void writeCommandFile(const VariantProfile& profile, const CommandLine& line)
{
    platform::FileHandle file = platform::noFile;
    if (const int error = platform::openForWriting(profile.commandFileName, file);
        error != 0) {
        errorStop(error, ErrorLocation::commandOpen);
    }
    holdInFileSlot(file);
    // Two writes, nothing held back: after a failure the file keeps exactly
    // what reached it.
    if (const int error = platform::writeAll(file, line.view().data(), line.size()); error != 0) {
        errorStop(error, ErrorLocation::commandWriteLine);
    }
    if (const int error = platform::writeAll(file, lineEnd.data(), lineEnd.size());
        error != 0) {
        errorStop(error, ErrorLocation::commandWriteLineEnd);
    }
    emptyFileSlot();
    if (const int error = platform::closeFile(file); error != 0) {
        errorStop(error, ErrorLocation::commandClose);
    }
}

}  // namespace

void run(const VariantProfile& profile)
{
    platform::catchBreakKey();
    checkBreak();

    FieldReader list;
    const ListHeader header = readListHeader(profile, list);

    const bool quiet = header.optionLine.view() == profile.quietKeyword;
    if (!quiet) {
        checkBreak();
        platform::showText(profile.banner);
        platform::showLineEnd();
    }
    list.close(ErrorLocation::listClose);

    if (2.0F > header.entryCount) {
        endRun();
    }

    const Field previous = readPreviousChoice(profile);
    const Field chosen = drawChoice(profile, header.entryCount, previous);

    CommandLine line;
    line.append(copyPrefix);
    line.append(chosen.view());
    line.append(entrySeparator);
    line.append(header.directoryLine.view());
    line.append(profile.targetSoundName);
    if (quiet) {
        line.append(quietSwitch);
    }
    writeCommandFile(profile, line);
    endRun();
}
