#pragma once
// The companions' sound: the run and the platform layer never use it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM)
#error "the run and the platform layer know nothing of sound"
#endif
// What a sound step met, by value: nothing, a failure of a file's own
// system calls, or a reason in words.

#include <string>
#include <utility>

#include "errors.h"

namespace sound {

/// What a step met: nothing, a failure of the file's own system calls
/// (`system`, met reading the sound or, with `writing`, writing the copy),
/// or a reason in words (a library's, or this module's).
struct [[nodiscard]] Problem {
    Status system{};
    bool writing = false;
    std::string why;

    [[nodiscard]] bool failed() const { return system.failed() || !why.empty(); }
};

/// A reason in words.
inline Problem reason(std::string why)
{
    Problem result;
    result.why = std::move(why);
    return result;
}

}  // namespace sound
