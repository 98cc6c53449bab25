#pragma once
// Reading the list file: the count pass, the pick pass, and the check that
// the list offers anything but the previous choice.

#include <string_view>

#include "byte_string.h"
#include "field_reader.h"
#include "variant_profile.h"

struct ListHeader {
    float entryCount = 0;  // single precision, as the count has always been
    Field directoryLine;
    Field optionLine;
};

/// The count pass. Leaves `reader` open on the list file: the caller closes
/// it after the banner decision.
ListHeader readListHeader(const VariantProfile& profile, FieldReader& reader);

/// The pick pass: the entry at `position` (1 to the entry count), read from
/// the start of the list file as it stands now.
Field readEntry(const VariantProfile& profile, float position);

/// True when one of the first `entryCount` entries differs from `previous`.
bool listOffersOtherEntry(const VariantProfile& profile, float entryCount,
                          std::string_view previous);
