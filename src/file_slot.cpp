/*
 * Keeps one platform::File that is moved in and out; holdInFileSlot() checks nothing, so callers
 * ask fileSlotInUse() first.
 */
#include "file_slot.h"

#include <utility>

namespace {
platform::File slotFile;
}  // namespace

bool fileSlotInUse() { return slotFile.isOpen(); }

const platform::File& fileInSlot() { return slotFile; }

void holdInFileSlot(platform::File file) { slotFile = std::move(file); }

platform::File takeFromFileSlot() { return std::move(slotFile); }

void closeFileSlotQuietly() { slotFile.closeQuietly(); }
