#pragma once
// Reading the list file: the count pass and the pick pass.

#include <string_view>

#include "byte_string.h"
#include "errors.h"
#include "field_reader.h"
#include "variant_profile.h"

struct ListHeader {
    float entryCount = 0;  // single precision, as the count has always been
    Field directoryLine;
    Field optionLine;
};

/// The highest entry count: past it a single-precision count stops growing.
inline constexpr float entryCountLimit = 16777216.0F;

/// True for the field that ends the entries: exactly "end".
bool isEndMarker(std::string_view field);

/// The count pass. On success `reader` is left open on the list file, for
/// the caller to close after the banner decision.
[[nodiscard]] Failure readListHeader(const VariantProfile& profile, FieldReader& reader,
                                     ListHeader& header);

/// The pick pass: sets `entry` to the entry at `position` (1 to the entry
/// count), read from the start of the list file as it stands now. Fails with
/// 62 when the list ends before that position, as when it was cut short
/// since the count pass.
[[nodiscard]] Failure readEntry(const VariantProfile& profile, float position, Field& entry);
