#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// The end of a run that went wrong, and the break key.

#include "byte_string.h"
#include "step_result.h"

using ReportText = ByteString<64>;

/// The report an error stop shows, for example "Error 62  at pgm-ctr: 4 ".
ReportText reportText(int number, ErrorLocation location);

/// Shows the error report, closes every open file and exits with status 0.
[[noreturn]] void errorStop(int number, ErrorLocation location);

/// Returns when the step succeeded; otherwise makes its error stop. The one
/// place where a failure that a step returned ends the run.
void stopOnFailure(const StepResult& result);

/// Returns at once unless a break request is pending; then ends the run
/// silently with status 0.
void checkBreak();

/// Ends the run normally: every open file closed, status 0.
[[noreturn]] void endRun();
