#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// Never the previous choice twice in a row, and never a run that hangs for
// it: the redraw, the check that the list offers anything else, and the
// give-up.

#include <string_view>

#include "byte_string.h"
#include "command_file.h"
#include "step_result.h"
#include "variants/variant_profile.h"

/// True when `chosen` differs from `previous` in length or in any byte.
bool choiceStands(std::string_view chosen, std::string_view previous);

/// The check pass: sets `offers` when one of the first `entryCount` entries
/// differs from `previous`, and `other` to the first that does.
[[nodiscard]] StepResult listOffersOtherEntry(const VariantProfile& profile, float entryCount,
                                              std::string_view previous, bool& offers,
                                              Field& other);

/// Draws from the clock until the entry differs from `previous`, and sets
/// `chosen` to it. When the list offers nothing else, `chosen` is the
/// repeat; when the clock gives no new draw within about a second (or 1,000
/// looks at it), it is the first entry that differs.
[[nodiscard]] StepResult drawChoice(const VariantProfile& profile, float entryCount,
                                    const PreviousChoice& previous, Field& chosen);
