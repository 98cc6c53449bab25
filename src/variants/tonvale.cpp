/*
 * Binds the profile to Tonvale's for the program that links this.
 */
#include "variants/variant_profile.h"

const VariantProfile& variantProfile = tonvaleProfile;
