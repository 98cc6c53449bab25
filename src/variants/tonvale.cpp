#include "variant_profile.h"

const VariantProfile variantProfile = {
    "tonvale.dat",
    "tonvale.bat",
    "tonvale.wav",
    "TonVale - random sound rotation",
    "quiet",
};
