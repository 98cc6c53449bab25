#pragma once
// Included by the platform layer only in test builds. Environment variables
// steer it:
//   ROTATION_TEST_TICKS=t1,t2,...   the clock's readings in turn, the last
//                                   one repeating for ever; while it is
//                                   set, a pause takes no time and moves
//                                   the steady clock on by its length, so
//                                   that a wait is bounded by work
//   ROTATION_TEST_PAUSES=slept      pauses sleep even so: for a benchmark
//                                   of how a scripted wait is spent
//   ROTATION_TEST_FAULT=what:k:code the k-th call that `what` names fails
//                                   with that system code; the code "term"
//                                   sends the program SIGTERM at that call
//                                   instead, "sigN" signal N. `what` is
//                                   a kind of call (open, read, write,
//                                   close, stat, sync, rename, ...; * for
//                                   every kind), optionally followed by
//                                   @NAME: only calls on the file NAME (its
//                                   last path part), or @+NAME: only calls
//                                   on a new file made to replace NAME. So
//                                   close@+tonvale.bat:1:5 is the first
//                                   close of the new command file.
//   ROTATION_TEST_CALLS=path        every call is added to the file, one
//                                   line each, as KIND@NAME (KIND alone for
//                                   a call on no file), so that a test can
//                                   make each one fail in turn
//   ROTATION_TEST_QUERY_MS=ms       how long the cursor query waits for an
//                                   answer, so that a test can act during it
// The shipped programs are built without it and read none of them.

#include <cstdint>

namespace testhooks {

/// The system code that the current call of kind `call`, made on the file
/// `file` (a path, or nullptr for a call on no file), is to fail with, or 0.
int injectedError(const char* call, const char* file = nullptr);

/// Remembers the name a handle was opened under, so that the calls made
/// on it can be told by their file; forgets it when the handle is closed.
void noteOpened(std::intptr_t handle, const char* path);
void noteClosed(std::intptr_t handle);

/// The name `handle` was opened under, or nullptr.
const char* nameOf(std::intptr_t handle);

/// True, with the next scripted reading in `ticks`, when the clock is scripted.
bool scriptedTicks(std::uint32_t& ticks);

/// True, with the steady clock moved on by `milliseconds`, when the
/// clock is scripted: the pause is counted rather than slept.
bool pauseCounted(std::int64_t milliseconds);

/// How far counted pauses have moved the steady clock on.
std::int64_t countedMilliseconds();

/// How many calls the platform layer has made since the counts started.
long callsMade();

/// How many times the scripted clock has been read since then.
long clockReadings();

/// How long the cursor query waits: `usual`, unless a test says otherwise.
int queryMilliseconds(int usual);

/// Starts the counts and the script over, for a test in the same process.
void resetTestHooks();

}  // namespace testhooks
