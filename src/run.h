#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// A whole run of either program, from the first stage to the exit.

#include "variants/variant_profile.h"

/// Runs the stages in their fixed order and exits with status 0.
[[noreturn]] void run(const VariantProfile& profile);
