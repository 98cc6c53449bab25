#include "field_reader.h"

#include <algorithm>
#include <utility>

#include "file_slot.h"
#include "platform/platform.h"

namespace {
constexpr int endOfData = -1;
constexpr int blank = 0x20;
constexpr int tab = 0x09;
constexpr int carriageReturn = 0x0D;
constexpr int lineFeed = 0x0A;
constexpr int comma = 0x2C;
constexpr int quotationMark = 0x22;
constexpr int substitute = 0x1A;  // SUB ends the data wherever it stands
}  // namespace

Status FieldReader::fail(Status status)
{
    abandon();
    return status;
}

Status FieldReader::dataEnded()
{
    // A failed block read ends the data too; it is reported as itself.
    return fail(readError_.failed() ? readError_ : failedWith(ErrorNumber::dataEnded));
}

Status FieldReader::open(std::string_view name)
{
    if (name.empty()) {
        return failedWith(ErrorNumber::fileNameEmpty);
    }
    if (fileSlotInUse()) {
        return failedWith(ErrorNumber::fileSlotInUse);
    }
    platform::File file;
    if (const Status status = platform::openForReading(name, file); status.failed()) {
        return status;
    }
    holdInFileSlot(std::move(file));
    open_ = true;
    fill_ = 0;
    position_ = 0;
    lastBlock_ = false;
    dataEnded_ = false;
    readError_ = Status{};
    // The first block belongs to the open, so its read failure is the open's.
    fillBlock();
    if (readError_.failed()) {
        return fail(readError_);
    }
    return {};
}

Status FieldReader::close()
{
    if (!open_) {
        return {};
    }
    open_ = false;
    return takeFromFileSlot().close();
}

void FieldReader::abandon()
{
    if (open_) {
        open_ = false;
        closeFileSlotQuietly();
    }
}

void FieldReader::fillBlock()
{
    std::size_t got = 0;
    if (const Status status = platform::readBlock(fileInSlot(), block_, blockSize_, got);
        status.failed()) {
        readError_ = status;
        dataEnded_ = true;
        fill_ = 0;
        position_ = 0;
        return;
    }
    fill_ = got;
    position_ = 0;
    lastBlock_ = got < blockSize_;
}

int FieldReader::peekByte()
{
    if (dataEnded_) {
        return endOfData;
    }
    if (position_ == fill_) {
        // A short block ends the data right after its last byte, even when
        // the file has grown since.
        if (lastBlock_) {
            dataEnded_ = true;
            return endOfData;
        }
        fillBlock();
        if (fill_ == 0) {
            dataEnded_ = true;
            return endOfData;
        }
    }
    const int byte = block_[position_];
    if (byte == substitute) {
        dataEnded_ = true;
        return endOfData;
    }
    return byte;
}

void FieldReader::consumeLineFeeds()
{
    while (peekByte() == lineFeed) {
        skipByte();
    }
}

void FieldReader::consumeSeparator(int terminator)
{
    if (terminator == quotationMark) {
        int next = peekByte();
        while (next == blank || next == tab) {
            skipByte();
            next = peekByte();
        }
        if (next != comma && next != carriageReturn && next != lineFeed) {
            return;  // left unread: it begins the next field
        }
        skipByte();
        terminator = next;
    }
    if (terminator == carriageReturn) {
        consumeLineFeeds();
    } else if (terminator == lineFeed) {
        const int next = peekByte();
        if (next == carriageReturn || next == lineFeed) {
            skipByte();
            consumeLineFeeds();
        }
    }
    // After a comma nothing more is consumed.
}

void FieldReader::takeOrdinaryBytes(Field& field, bool quoted)
{
    // The common case straight from the block: bytes that neither end the
    // field nor the data, found first and then taken in one go. The end of
    // the block, SUB and the terminator are left to the byte-by-byte path.
    const std::size_t limit = std::min(fill_, position_ + (Field::capacity - field.size()));
    std::size_t end = position_;
    while (end < limit) {
        const int byte = block_[end];
        if (byte == substitute ||
            (quoted ? byte == quotationMark
                    : (byte == comma || byte == carriageReturn || byte == lineFeed))) {
            break;
        }
        ++end;
    }
    field.append({reinterpret_cast<const char*>(block_ + position_), end - position_});
    position_ = end;
}

Status FieldReader::readField(Field& field)
{
    field = Field{};
    if (!open_) {
        return failedWith(ErrorNumber::noFileOpen);
    }
    int byte = peekByte();
    while (byte == blank) {
        skipByte();
        byte = peekByte();
    }
    if (byte == endOfData) {
        return dataEnded();
    }

    const bool quoted = byte == quotationMark;
    if (quoted) {
        skipByte();
    }
    int terminator = 0;
    for (;;) {
        takeOrdinaryBytes(field, quoted);
        if (field.full()) {
            return {};
        }
        byte = peekByte();
        if (byte == endOfData) {
            field = Field{};
            return dataEnded();
        }
        skipByte();
        if (quoted ? byte == quotationMark
                   : (byte == comma || byte == carriageReturn || byte == lineFeed)) {
            terminator = byte;
            break;
        }
        field.append(static_cast<char>(byte));
        if (field.full()) {
            // Nothing after the 255th byte is consumed: the next field starts
            // right there.
            return {};
        }
    }
    consumeSeparator(terminator);
    if (readError_.failed()) {
        // The field was complete, but the read that looked past it failed.
        field = Field{};
        return fail(readError_);
    }
    return {};
}
