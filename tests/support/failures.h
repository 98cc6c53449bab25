#pragma once
// Failures as values a test can compare and print.

#include <ostream>

#include "errors.h"

inline bool operator==(const Failure& a, const Failure& b)
{
    return a.number == b.number && (a.number == 0 || a.location == b.location);
}

inline void PrintTo(const Failure& failure, std::ostream* out)
{
    if (failure.failed()) {
        *out << "error " << failure.number << " at " << static_cast<int>(failure.location);
    } else {
        *out << "no failure";
    }
}

inline constexpr Failure success{};
