#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// The draw: clock readings to a position in the list. Pure arithmetic, so
// that every draw can be worked out by hand from the clock's ticks.

#include <cstdint>

/// The time of day in seconds for a count of PC timer ticks.
double secondsForTicks(std::uint32_t ticks);

/// The generator state for three clock readings: the bit pattern of
/// t1*t2 + t3 rounded to single precision.
std::uint32_t seedGenerator(double t1, double t2, double t3);

/// One step of the generator.
std::uint32_t advanceGenerator(std::uint32_t state);

/// The position between 1 and `entryCount` for an advanced state.
float drawnPosition(float entryCount, std::uint32_t state);
