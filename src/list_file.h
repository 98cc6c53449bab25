#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// Reading the list file: the count pass and the pick pass.

#include <cstdint>
#include <span>
#include <string_view>

#include "byte_string.h"
#include "step_result.h"
#include "field_reader.h"
#include "variants/variant_profile.h"

struct ListHeader {
    float entryCount = 0;  // single precision, as the count has always been
    Field directoryLine;
    Field optionLine;
};

/// The highest entry count, 2^24: past it a single-precision count stops
/// growing. Compare a count with it as countCeiling, show it as a whole number.
inline constexpr std::uint32_t countCeiling = 16777216;

/// True when the count has reached the ceiling: the list may hold more.
inline bool countAtCeiling(float entryCount)
{
    return entryCount >= static_cast<float>(countCeiling);
}

/// The field that ends the entries, exactly.
inline constexpr std::string_view endMarker = "end";

/// True for the field that ends the entries: exactly "end".
bool isEndMarker(std::string_view field);

/// True when the option line makes a run quiet: exactly the profile's
/// keyword, "quiet".
bool isQuiet(const VariantProfile& profile, std::string_view optionLine);

/// True for a list of fewer than two entries: a run ends after the banner
/// and writes nothing (the short-list stop). Compared as the count has
/// always been, 2 > n in single precision.
bool isShortList(float entryCount);

/// One walk over the list's entries from the start of the file: the count
/// pass, the pick pass, the repeat check and toncheck all read them so;
/// each pass says where it stands in the run.
class EntryWalk {
public:
    EntryWalk() = default;
    /// A walk that reads in the caller's block (see FieldReader).
    explicit EntryWalk(std::span<unsigned char> lentBlock) : reader_(lentBlock) {}

    /// Opens the list file.
    [[nodiscard]] Status open(const VariantProfile& profile);

    /// Reads the next field into `entry`; `atEnd` tells that it was the
    /// end marker, and no entry.
    [[nodiscard]] Status next(Field& entry, bool& atEnd);

    /// Reads the next entry, which must be one: the end marker here means
    /// the list was cut short since it was counted (62).
    [[nodiscard]] Status nextEntry(Field& entry);

    /// Closes the list file.
    [[nodiscard]] Status close() { return reader_.close(); }

    /// Closes the list file, ignoring a failure to close it.
    void abandon() { reader_.abandon(); }

    /// The reader, for the fields after the end marker.
    FieldReader& reader() { return reader_; }

private:
    FieldReader reader_;
};

/// The count pass. On success `walk` is left open on the list file, for
/// the caller to close after the banner decision.
[[nodiscard]] StepResult readListHeader(const VariantProfile& profile, EntryWalk& walk,
                                        ListHeader& header);

/// The pick pass: sets `entry` to the entry at `position` (1 to the entry
/// count), read from the start of the list file as it stands now. Fails with
/// 62 when the list ends before that position, as when it was cut short
/// since the count pass.
[[nodiscard]] StepResult readEntry(const VariantProfile& profile, float position, Field& entry);
