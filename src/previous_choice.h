#pragma once
// Repeat avoidance: the previous choice, read back from the command file.

#include <string_view>

#include "byte_string.h"
#include "variant_profile.h"

/// The entry the last run wrote: the command file's first field after its
/// six-byte prefix, up to the first blank. Ends the run with 53 when there is
/// no command file, 62 when it holds no complete field.
Field readPreviousChoice(const VariantProfile& profile);

/// True when `chosen` differs from `previous` in length or in any byte.
bool choiceStands(std::string_view chosen, std::string_view previous);
