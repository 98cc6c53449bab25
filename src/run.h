#pragma once
// A whole run of either program, from the first stage to the exit.

#include "variant_profile.h"

/// Runs the stages in their fixed order and exits with status 0.
[[noreturn]] void run(const VariantProfile& profile);
