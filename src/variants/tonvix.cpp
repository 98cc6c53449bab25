/*
 * Binds the profile to Tonvix's for the program that links this.
 */
#include "variant_profile.h"

const VariantProfile& variantProfile = tonvixProfile;
