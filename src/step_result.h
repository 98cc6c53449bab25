#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// Where in the run a step failed and what it ended with: the error report's
// location. tonvale(1)'s table of locations is written from this file;
// keep them in step.

#include "errors.h"

// One location per place where a step can fail, growing in the order of the
// run, the same in both programs. A user looks a report up by this number, so
// a value, once released, never changes.
enum class ErrorLocation : int {
    listOpen = 1,             // count pass: open the list file
    listReadEntries = 2,      // count pass: the entries and the end marker
    listReadDirectory = 3,    // count pass: the directory line
    listReadOption = 4,       // count pass: the option line
    listClose = 5,            // close the list file after the banner
    previousOpen = 6,         // open the command file to read it back
    previousRead = 7,         // read the old command line
    previousClose = 8,        // close the old command file
    pickOpen = 9,             // pick pass: open the list file
    pickRead = 10,            // pick pass: read up to the drawn entry
    pickClose = 11,           // pick pass: close the list file
    checkOpen = 12,           // repeat check: open the list file
    checkRead = 13,           // repeat check: read the entries
    checkClose = 14,          // repeat check: close the list file
    commandOpen = 15,         // open the command file for writing
    commandWriteLine = 16,    // write the command line
    commandWriteLineEnd = 17, // write CR LF
    commandClose = 18,        // close the new command file
};

/// What a step of the run ended with: its status and, where it failed, the
/// place in the run where the step stands, which the error report shows.
/// Only the run's stages know their places; the layers below return a
/// plain Status.
struct StepResult {
    Status status{};
    ErrorLocation location{};

    [[nodiscard]] bool failed() const { return status.failed(); }
};

/// The step's result at `location`: `status` there when it failed.
[[nodiscard]] constexpr StepResult resultAt(ErrorLocation location, Status status)
{
    return StepResult{status, location};
}
