#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// The one place for an open file: at most one file is open at any moment, and
// a stop must be able to close it whoever opened it.

#include "platform/platform.h"

/// True while a file is held.
bool fileSlotInUse();

/// The file held; not open when there is none.
const platform::File& fileInSlot();

/// Puts a freshly opened file in the slot.
void holdInFileSlot(platform::File file);

/// Takes the file out of the slot, for its holder to close.
platform::File takeFromFileSlot();

/// Closes whatever is held and ignores a failure: the run is ending anyway.
void closeFileSlotQuietly();
