/*
 * Closes the file slot before throwing, so that a caught stop leaves it free for later tests.
 */
#include "stopping_error_stop.h"

#include "error_stop.h"
#include "file_slot.h"

void errorStop(int number, ErrorLocation location)
{
    closeFileSlotQuietly();
    throw RunStopped{number, location};
}

void checkBreak() {}

void endRun()
{
    closeFileSlotQuietly();
    throw RunStopped{0, ErrorLocation{}};
}
