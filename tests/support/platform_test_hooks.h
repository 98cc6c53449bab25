#pragma once
// Included by the platform layer only in test builds. Environment variables
// steer it:
//   ROTATION_TEST_TICKS=t1,t2,...   the clock's readings in turn, the last
//                                   one repeating for ever
//   ROTATION_TEST_FAULT=call:k:code the k-th call of that kind (open, read,
//                                   write, close, stat, sync, rename, ...;
//                                   * counts every call) fails with that
//                                   system code; the code "term" sends the
//                                   program SIGTERM at that call instead,
//                                   "sigN" signal N
//   ROTATION_TEST_CALLS=path        every call's kind is added to the file,
//                                   one line each, so that a test can make
//                                   each one fail in turn
//   ROTATION_TEST_QUERY_MS=ms       how long the cursor query waits for an
//                                   answer, so that a test can act during it
// The shipped programs are built without it and read none of them.

#include <cstdint>

namespace testhooks {

/// The system code the current call of kind `call` is to fail with, or 0.
int injectedError(const char* call);

/// True, with the next scripted reading in `ticks`, when the clock is scripted.
bool frozenTicks(std::uint32_t& ticks);

/// How many calls the platform layer has made since the counts started.
long callsMade();

/// How many times the scripted clock has been read since then.
long clockReadings();

/// How long the cursor query waits: `usual`, unless a test says otherwise.
int queryMilliseconds(int usual);

/// Starts the counts and the script over, for a test in the same process.
void resetTestHooks();

}  // namespace testhooks
