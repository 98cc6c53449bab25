#pragma once
// A fresh folder that is the current directory for one test, since the
// programs' file names are relative to it.

#include <string>
#include <string_view>

#include "platform/platform.h"

/// The first block of an open file, read through the platform layer.
std::string firstBlock(const platform::File& file);

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    /// Writes `bytes` to `name` in the folder, replacing what was there.
    void write(const std::string& name, std::string_view bytes) const;
    /// The bytes of `name`.
    [[nodiscard]] std::string read(const std::string& name) const;

private:
    std::string previous_;
    std::string path_;
};
