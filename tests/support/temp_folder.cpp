/*
 * Creates a randomly named folder under the system's temporary directory, makes it the current
 * directory of the whole process, and on destruction goes back and deletes it.
 */
#include "temp_folder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

TempFolder::TempFolder() : previous_(std::filesystem::current_path().string())
{
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const auto candidate =
            std::filesystem::temp_directory_path() / ("rotation-" + std::to_string(random()));
        // False means the folder was already there, so a name in use costs one attempt and another
        // run's files are never adopted.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate.string();
        }
    }
    if (path_.empty()) {
        throw std::runtime_error("no temporary folder could be made");
    }
    std::filesystem::current_path(path_);
}

TempFolder::~TempFolder()
{
    // Going back comes first, since some systems will not delete a current directory. The error
    // code keeps a failed removal from throwing out of the destructor.
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempFolder::write(const std::string& name, std::string_view bytes) const
{
    std::ofstream out(std::filesystem::path(path_) / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempFolder::read(const std::string& name) const
{
    std::ifstream in(std::filesystem::path(path_) / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string firstBlock(const platform::File& file)
{
    unsigned char buffer[128];
    std::size_t got = 0;
    if (platform::readBlock(file, buffer, sizeof buffer, got).failed()) {
        return "(read failed)";
    }
    return {reinterpret_cast<const char*>(buffer), got};
}
