#pragma once
// The only way the programs read text: a file handed out field by field.

#include <cstddef>
#include <string_view>

#include "byte_string.h"
#include "errors.h"

class FieldReader {
public:
    /// Opens an existing file for reading and reads its first block. A
    /// failure carries the error number and `location`, and leaves no file
    /// open.
    [[nodiscard]] Failure open(std::string_view name, ErrorLocation location);

    /// Sets `field` to the next field. Fails with 62 when the data ends
    /// before the field is complete, 52 when no file is open; a failure
    /// releases the file.
    [[nodiscard]] Failure readField(Field& field, ErrorLocation location);

    /// Releases the file and the file slot; does nothing when none is open.
    [[nodiscard]] Failure close(ErrorLocation location);

    /// Releases the file, ignoring a failure to close it.
    void abandon();

private:
    static constexpr std::size_t blockSize = 128;

    int peekByte();
    void skipByte() { ++position_; }
    void takeOrdinaryBytes(Field& field, bool quoted);
    void consumeLineFeeds();
    void consumeSeparator(int terminator);
    void fillBlock();
    Failure fail(int number, ErrorLocation location, int systemCode = 0);
    Failure dataEndedAt(ErrorLocation location);

    bool open_ = false;
    unsigned char block_[blockSize]{};
    std::size_t fill_ = 0;
    std::size_t position_ = 0;
    bool lastBlock_ = false;  // a short block was read: no data after it
    bool dataEnded_ = false;  // the end of the data has been met
    int readError_ = 0;       // a block read failed: the data ends with it
    int readErrorCode_ = 0;   // the system's code for that failure
};
