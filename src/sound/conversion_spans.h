#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// A long sound's copy made on every core: the sound is cut into spans of a
// fixed length (whatever the number of workers), which the workers
// decode, measure and write side by side, each into its own part of the
// copy, the header written last. The copy is sample for sample, byte for
// byte, the one an unbroken decode makes, and so is its loudness within
// what libebur128's own histogram tells apart.
//
// A leveled copy needs its loudness before its gain. Where a span's
// samples are 16-bit ones exactly (most songs), they are written to the
// copy as decoded while they are measured, and once the loudness of every
// span is known each span reads its part back and writes it again with
// the gain: one decode, and memory of a block per worker. A span whose
// samples are finer is decoded a second time instead, side by side too.

#include <cstddef>
#include <optional>
#include <string_view>

#include "sound/conversion.h"

namespace sound {

/// What a copy is made of.
struct CopyFacts {
    Decoder& decoder;                        // of the source, its checks passed
    const Cut& cut;                          // what the copy keeps of it
    const platform::File& target;            // new and empty, open for writing
    const Settings& settings;
    ConversionMark& mark;                    // its loudness filled in here
    const std::optional<Loudness>& measured; // the kept part's, when read apart
};

/// What a conversion that found too little memory says.
inline constexpr std::string_view notEnoughMemory = "not enough memory";

/// True when `problem` is a want of memory alone: where the workers'
/// spans found too little, one pass may do with less.
inline bool wantsMemory(const Problem& problem)
{
    return !problem.system.failed() && problem.why == notEnoughMemory;
}

/// Frames read and written at a time.
inline constexpr std::size_t blockFrames = 16384;

/// The mark's strings as the copy's header will hold them at most: the
/// loudness it will state takes a few bytes more.
InfoStrings longestStrings(const ConversionMark& mark);

/// True when what `cut` keeps of `decoder`'s sound is read on spans: a
/// sound that its decoder reads exactly from any frame, copied without a
/// change of channels or rate, of at least two spans. Its loudness is then
/// read on spans too, whether for a copy or alone, so that both find the
/// same.
bool readOnSpans(const Decoder& decoder, const Cut& cut);

/// True when the copy that `facts` ask for is made on spans.
bool madeOnSpans(const CopyFacts& facts);

/// The loudness of what `cut` keeps, read on spans with at most `workers`
/// threads.
[[nodiscard]] Problem measureOnSpans(Decoder& decoder, const Cut& cut, std::size_t workers, Loudness& loudness);

/// Makes the copy on spans, with at most `workers` threads; `result` as
/// an unbroken conversion fills it.
[[nodiscard]] Problem writeOnSpans(const CopyFacts& facts, std::size_t workers, ConversionResult& result);

}  // namespace sound
