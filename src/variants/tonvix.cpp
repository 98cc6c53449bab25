#include "variant_profile.h"

// The leading blanks and the lower-case v are part of Tonvix's banner.
const VariantProfile variantProfile = {
    "tonvix.dat",
    "tonvix.bat",
    "tonvix.wav",
    "  Tonvix - random sound rotation",
    "quiet",
};
