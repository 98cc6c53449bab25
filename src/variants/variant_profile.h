#pragma once
// What tells the two programs apart, fixed at build time.

#include <string_view>

struct VariantProfile {
    std::string_view listFileName;     // base name + ".dat"
    std::string_view commandFileName;  // base name + ".bat"
    std::string_view targetSoundName;  // base name + ".wav"
    std::string_view banner;
    std::string_view quietKeyword;
    std::string_view programName;      // the base name, as the program is called
};

/// Both programs' profiles; the companions look at both.
extern const VariantProfile tonvaleProfile;
extern const VariantProfile tonvixProfile;

/// The profile of the program being built; each program links one of the
/// files in variants/ that choose it.
extern const VariantProfile& variantProfile;
