/*
 * Gives the fuzzers a working folder, input files in it and checks that abort. enterFuzzFolder
 * comes first, because writeFuzzFile resolves relative names against the current directory.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

void enterFuzzFolder()
{
    static bool entered = false;
    if (entered) {
        return;
    }
    entered = true;
    // The process id keeps fuzzers running side by side out of each other's files.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("rotation-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
}

void writeFuzzFile(const char* name, std::string_view bytes)
{
    std::FILE* file = std::fopen(name, "wb");
    require(file != nullptr, "cannot write the input file");
    require(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "short write");
    // Buffered bytes may fail to be written only at the close.
    require(std::fclose(file) == 0, "cannot close the input file");
}

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "oracle failed: %s\n", what);
        std::abort();
    }
}
