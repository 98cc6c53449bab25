#include "variants/variant_profile.h"

const VariantProfile tonvaleProfile = {
    "tonvale.dat",
    "tonvale.bat",
    "tonvale.wav",
    "TonVale - random sound rotation",
    "quiet",
    "tonvale",
};

// The leading blanks and the lower-case v are part of Tonvix's banner.
const VariantProfile tonvixProfile = {
    "tonvix.dat",
    "tonvix.bat",
    "tonvix.wav",
    "  Tonvix - random sound rotation",
    "quiet",
    "tonvix",
};
