#pragma once
// What tells the two programs apart, fixed at build time.

#include <array>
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

/// The two, tonvale's first: a folder the companions look at may be set up
/// for either program or both, and they tell the two in this order.
inline constexpr std::array<const VariantProfile*, 2> bothProfiles = {&tonvaleProfile, &tonvixProfile};

/// The profile of the program being built; each program links one of the
/// files in variants/ that choose it.
extern const VariantProfile& variantProfile;
