/*
 * Ends the run in two ways, with an error report or silently. A failed StepResult given to
 * stopOnFailure() leads to the first, a pending break request in checkBreak() to the second. Both
 * close the file slot before they exit the program.
 */
#include "error_stop.h"

#include <array>
#include <charconv>
#include <string_view>

#include "byte_string.h"
#include "file_slot.h"
#include "platform/platform.h"

namespace {

void appendNumber(ReportText& text, int number)
{
    // Sixteen characters hold any 32-bit int, at most 11 with its sign (-2147483648), so the
    // conversion cannot run out of room.
    std::array<char, 16> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    text.append({digits.data(), static_cast<std::size_t>(result.ptr - digits.data())});
}

}  // namespace

ReportText reportText(int number, ErrorLocation location)
{
    // "Error 62  at pgm-ctr: 7 ": the blank after the number and the one that
    // opens " at pgm-ctr:" both stand, and no line end follows.
    ReportText report;
    report.append("Error");
    report.append(" ");
    appendNumber(report, number);
    report.append(" ");
    report.append(" at pgm-ctr:");
    report.append(" ");
    appendNumber(report, static_cast<int>(location));
    report.append(" ");
    return report;
}

void errorStop(int number, ErrorLocation location)
{
    platform::showLineEnd();
    platform::showText(reportText(number, location).view());
    // Closed only after the report is out, and quietly: a failure here cannot replace the error
    // shown.
    closeFileSlotQuietly();
    platform::exitProgram();
}

void stopOnFailure(const StepResult& result)
{
    if (result.failed()) {
        errorStop(result.status.number, result.location);
    }
}

void checkBreak()
{
    if (!platform::takeBreakRequest()) {
        return;
    }
    platform::discardTypedKeys();
    endRun();
}

void endRun()
{
    closeFileSlotQuietly();
    platform::exitProgram();
}
