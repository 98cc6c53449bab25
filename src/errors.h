#pragma once
// Error numbers and error locations: what an error report shows. The README's
// tables are written from this file; keep them in step.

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

// One location per place where a step can fail, growing in the order of the
// run, the same in both programs. A user looks a report up by this number, so
// a value, once released, never changes.
enum class ErrorLocation : int {
    listOpen = 1,             // count pass: open the list file
    listReadEntries = 2,      // count pass: the entries and the end marker
    listReadDirectory = 3,    // count pass: the directory line
    listReadOption = 4,       // count pass: the option line
    listClose = 5,            // close the list file after the banner
    previousOpen = 6,         // open the command file to read it back
    previousRead = 7,         // read the old command line
    previousClose = 8,        // close the old command file
    pickOpen = 9,             // pick pass: open the list file
    pickRead = 10,            // pick pass: read up to the drawn entry
    pickClose = 11,           // pick pass: close the list file
    checkOpen = 12,           // repeat check: open the list file
    checkRead = 13,           // repeat check: read the entries
    checkClose = 14,          // repeat check: close the list file
    commandOpen = 15,         // open the command file for writing
    commandWriteLine = 16,    // write the command line
    commandWriteLineEnd = 17, // write CR LF
    commandClose = 18,        // close the new command file
};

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

/// What a step of the run ended with: its status and, where it failed, the
/// place in the run where the step stands, which the error report shows.
/// Only the run's stages know their places; the layers below return a
/// plain Status.
struct StepResult {
    Status status{};
    ErrorLocation location{};

    [[nodiscard]] bool failed() const { return status.failed(); }
};

/// The step's result at `location`: `status` there when it failed.
[[nodiscard]] constexpr StepResult resultAt(ErrorLocation location, Status status)
{
    return StepResult{status, location};
}
