#pragma once
// The one place for an open file: at most one file is open at any moment, and
// a stop must be able to close it whoever opened it.

#include "platform/platform.h"

/// True while a file is held.
bool fileSlotInUse();

/// The file held, or platform::noFile.
platform::FileHandle fileInSlot();

/// Records a freshly opened file.
void holdInFileSlot(platform::FileHandle file);

/// Forgets the file held; the caller has closed it or is closing it.
void emptyFileSlot();

/// Closes whatever is held and ignores a failure: the run is ending anyway.
void closeFileSlotQuietly();
