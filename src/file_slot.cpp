#include "file_slot.h"

namespace {
platform::FileHandle slotFile = platform::noFile;
}

bool fileSlotInUse() { return slotFile != platform::noFile; }

platform::FileHandle fileInSlot() { return slotFile; }

void holdInFileSlot(platform::FileHandle file) { slotFile = file; }

void emptyFileSlot() { slotFile = platform::noFile; }

void closeFileSlotQuietly()
{
    if (slotFile != platform::noFile) {
        const platform::FileHandle file = slotFile;
        slotFile = platform::noFile;
        (void)platform::closeFile(file);
    }
}
