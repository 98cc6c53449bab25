#pragma once
// Statuses and step results as values a test can compare and print.

#include <ostream>

#include "step_result.h"

/// What a step that succeeded returns, for EXPECT_EQ(result, success).
struct Success {};
inline constexpr Success success{};

inline bool operator==(const Status& a, const Status& b)
{
    return a.number == b.number;
}

inline bool operator==(const Status& status, Success /*unused*/)
{
    return !status.failed();
}

inline bool operator==(const StepResult& a, const StepResult& b)
{
    return a.status.number == b.status.number && (!a.failed() || a.location == b.location);
}

inline bool operator==(const StepResult& result, Success /*unused*/)
{
    return !result.failed();
}

/// The step result a run's stop at `location` with `number` shows.
inline StepResult stopAt(int number, ErrorLocation location)
{
    return resultAt(location, failedWith(number));
}

inline void PrintTo(const Status& status, std::ostream* out)
{
    if (status.failed()) {
        *out << "error " << status.number;
        if (status.call != nullptr) {
            *out << " from " << status.call;
        }
    } else {
        *out << "no failure";
    }
}

inline void PrintTo(const StepResult& result, std::ostream* out)
{
    if (result.failed()) {
        PrintTo(result.status, out);
        *out << " at " << static_cast<int>(result.location);
    } else {
        *out << "no failure";
    }
}

inline void PrintTo(Success /*unused*/, std::ostream* out)
{
    *out << "no failure";
}
