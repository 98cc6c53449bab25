#pragma once
// The words every layer shares for a failure: the run's error numbers and
// what a call met. tonvale(1)'s table of numbers is written from this file;
// keep them in step. Where in the run a step failed is the run's own
// (step_result.h).

namespace ErrorNumber {
inline constexpr int noMemory = 14;          // memory for a text or buffer
inline constexpr int otherFailure = 51;      // any other failure of a file step
inline constexpr int noFileOpen = 52;        // readField without open
inline constexpr int fileNotFound = 53;      // open for reading, no file
inline constexpr int fileSlotInUse = 55;     // open while a file is open
inline constexpr int deviceFailed = 57;      // unknown unit, general failure
inline constexpr int diskFull = 61;          // a write stored fewer bytes
inline constexpr int dataEnded = 62;         // a field was not complete
inline constexpr int fileNameEmpty = 64;     // open with an empty name
inline constexpr int tooManyFiles = 67;      // no more files can be open
inline constexpr int writeProtected = 70;    // write-protected disk
inline constexpr int driveNotReady = 71;     // no medium
inline constexpr int mediumFailed = 72;      // read, write or seek fault
inline constexpr int accessRefused = 75;     // read-only file, directory
inline constexpr int pathNotFound = 76;      // a directory of the path
}  // namespace ErrorNumber

/// What a call met: the run's error number, 0 when it succeeded; the
/// system's own code behind it (errno, GetLastError) where the system gave
/// one; and the name of the system call that failed ("open", "rename"),
/// null where no system call did (a field cut short, a name too long).
/// Carried by value, from the platform layer up to whoever tells it.
struct [[nodiscard]] Status {
    int number = 0;
    int systemCode = 0;
    const char* call = nullptr;

    [[nodiscard]] bool failed() const { return number != 0; }
};

/// A failure that no system call gave: the number alone.
[[nodiscard]] constexpr Status failedWith(int number)
{
    return Status{number, 0, nullptr};
}
