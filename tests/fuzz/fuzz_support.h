#pragma once
// What both fuzz targets share: a folder of their own as the current
// directory, and a file written there from the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

/// Makes a fresh folder the current directory, once per process.
void enterFuzzFolder();

/// Replaces `name` in the current directory with `bytes`.
void writeFuzzFile(const char* name, std::string_view bytes);

/// Aborts the fuzzer with a message when `holds` is false.
void require(bool holds, const char* what);
