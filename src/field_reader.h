#pragma once
// The only way the programs read text: a file handed out field by field.

#include <cstddef>
#include <string_view>

#include "errors.h"
#include "byte_string.h"

class FieldReader {
public:
    /// Opens an existing file for reading and reads its first block; a
    /// failure ends the run with the error number and `location`.
    void open(std::string_view name, ErrorLocation location);

    /// The next field; ends the run with 62 when the data ends before the
    /// field is complete, 52 when no file is open.
    Field readField(ErrorLocation location);

    /// Releases the file and the file slot; does nothing when none is open.
    void close(ErrorLocation location);

private:
    static constexpr std::size_t blockSize = 128;

    int peekByte(ErrorLocation location);
    void skipByte() { ++position_; }
    void takeOrdinaryBytes(Field& field, bool quoted);
    void consumeLineFeeds(ErrorLocation location);
    void consumeSeparator(int terminator, ErrorLocation location);
    void fillBlock(ErrorLocation location);

    bool open_ = false;
    unsigned char block_[blockSize]{};
    std::size_t fill_ = 0;
    std::size_t position_ = 0;
    bool lastBlock_ = false;  // a short block was read: no data after it
    bool dataEnded_ = false;  // the end of the data has been met
};
