#pragma once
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
