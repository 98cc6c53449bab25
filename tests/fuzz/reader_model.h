#pragma once
// The field rules once more, over a whole byte string in memory with no
// blocks at all: what the real reader, reading a file 128 bytes at a time,
// must agree with.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct ModelRead {
    std::vector<std::string> fields;  // delivered before the data ended
};

/// Up to `most` fields of `bytes`, as the field rules deliver them.
ModelRead modelFields(std::string_view bytes, std::size_t most);
