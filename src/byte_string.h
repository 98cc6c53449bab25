#pragma once
// Byte strings with a fixed limit, kept in place: a run never needs the
// heap, so it cannot run out of it halfway.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

template <std::size_t Capacity>
class ByteString {
public:
    static constexpr std::size_t capacity = Capacity;

    /// Adds one byte; a full string takes no more.
    void append(char byte)
    {
        if (size_ < Capacity) {
            bytes_[size_++] = byte;
        }
    }
    /// Adds as much of `text` as there is room for.
    void append(std::string_view text)
    {
        const std::size_t taken = std::min(text.size(), Capacity - size_);
        std::copy_n(text.data(), taken, bytes_.data() + size_);
        size_ += taken;
    }

    [[nodiscard]] std::string_view view() const { return {bytes_.data(), size_}; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool full() const { return size_ == Capacity; }

private:
    // Left as it is beyond size_: nothing reads it, and a string made for
    // each entry of a long list is not cleared byte by byte first.
    std::array<char, Capacity> bytes_;
    std::size_t size_ = 0;
};

/// What the field reader delivers: 0 to 255 bytes, none converted.
using Field = ByteString<255>;
