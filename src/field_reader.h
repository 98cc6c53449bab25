#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// The only way the programs read text: a file handed out field by field.

#include <cstddef>
#include <span>
#include <string_view>

#include "byte_string.h"
#include "errors.h"

class FieldReader {
public:
    /// The run reads in blocks of its own 128 bytes. A companion that walks
    /// a whole list more than once may lend a larger block: the fields read
    /// are the same, the calls that read them far fewer.
    FieldReader() = default;
    explicit FieldReader(std::span<unsigned char> lentBlock)
        : block_(lentBlock.empty() ? ownBlock_ : lentBlock.data()),
          blockSize_(lentBlock.empty() ? sizeof ownBlock_ : lentBlock.size())
    {
    }
    // The block may be the reader's own: a copy would read into another's.
    FieldReader(const FieldReader&) = delete;
    FieldReader& operator=(const FieldReader&) = delete;

    /// Opens an existing file for reading and reads its first block. A
    /// failure leaves no file open.
    [[nodiscard]] Status open(std::string_view name);

    /// Sets `field` to the next field. Fails with 62 when the data ends
    /// before the field is complete, 52 when no file is open; a failure
    /// releases the file.
    [[nodiscard]] Status readField(Field& field);

    /// Releases the file and the file slot; does nothing when none is open.
    [[nodiscard]] Status close();

    /// Releases the file, ignoring a failure to close it.
    void abandon();

private:
    int peekByte();
    void skipByte() { ++position_; }
    void takeOrdinaryBytes(Field& field, bool quoted);
    void consumeLineFeeds();
    void consumeSeparator(int terminator);
    void fillBlock();
    Status fail(Status status);
    Status dataEnded();

    bool open_ = false;
    unsigned char ownBlock_[128]{};
    unsigned char* block_ = ownBlock_;
    std::size_t blockSize_ = sizeof ownBlock_;
    std::size_t fill_ = 0;
    std::size_t position_ = 0;
    bool lastBlock_ = false;  // a short block was read: no data after it
    bool dataEnded_ = false;  // the end of the data has been met
    Status readError_{};      // a block read failed: the data ends with it
};
