#include "companion.h"

#include <algorithm>
#include <cstdio>

#include "errors.h"
#include "platform/platform.h"

#ifndef ROTATION_VERSION
#error "the build defines ROTATION_VERSION"
#endif

namespace companion {

std::string_view version()
{
    return ROTATION_VERSION;
}

void printOut(std::string_view text)
{
    // A failed write shows in the stream's error flag, which finish() reads.
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

void printError(std::string_view text)
{
    // Nowhere is left to tell of a failure to write a message.
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
}

int finish(std::string_view program, int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        printError(std::string{program} + ": cannot write to standard output\n");
        return status == succeeded ? failed : status;
    }
    return status;
}

std::string quoted(std::string_view bytes)
{
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string text = "\"";
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        if (byte == '"' || byte == '\\') {
            text += '\\';
            text += byte;
        } else if (code < 0x20 || code >= 0x7F) {
            text += "\\x";
            text += digits[code >> 4U];
            text += digits[code & 0xFU];
        } else {
            text += byte;
        }
    }
    text += '"';
    return text;
}

int readStart(std::string_view name, std::size_t limit, std::string& bytes)
{
    bytes.clear();
    platform::FileHandle file = platform::noFile;
    if (const int error = platform::openForReading(name, file); error != 0) {
        return error;
    }
    bytes.resize(limit);
    std::size_t got = 0;
    const int error = platform::readBlock(file, reinterpret_cast<unsigned char*>(bytes.data()),
                                          limit, got);
    const int closing = platform::closeFile(file);
    bytes.resize(error != 0 ? 0 : got);
    return error != 0 ? error : closing;
}

bool startsWithDrive(std::string_view name)
{
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

std::string localName(std::string_view name)
{
    std::string local{name};
    if (platform::pathSeparator() == '/') {
        std::replace(local.begin(), local.end(), '\\', '/');
    }
    return local;
}

std::string_view errorInWords(int number)
{
    switch (number) {
    case ErrorNumber::noMemory: return "out of memory";
    case ErrorNumber::badFileMode: return "the file operation failed";
    case ErrorNumber::noFileOpen: return "a file was read before it was opened";
    case ErrorNumber::fileNotFound: return "the file does not exist";
    case ErrorNumber::fileSlotInUse: return "a second file was opened while one was open";
    case ErrorNumber::deviceFailed: return "the device failed";
    case ErrorNumber::diskFull: return "the disk is full";
    case ErrorNumber::dataEnded: return "the file ended before a field was complete";
    case ErrorNumber::fileNameEmpty: return "the file name is empty";
    case ErrorNumber::tooManyFiles: return "too many files are open";
    case ErrorNumber::writeProtected: return "the disk is write-protected or read-only";
    case ErrorNumber::driveNotReady: return "the drive is not ready";
    case ErrorNumber::mediumFailed: return "the medium failed";
    case ErrorNumber::accessRefused: return "access is refused";
    case ErrorNumber::pathNotFound: return "a directory of the path does not exist";
    default: return "unknown error";
    }
}

std::string failureInWords(int number, int systemCode)
{
    std::string words{errorInWords(number)};
    if (systemCode != 0) {
        words += " (";
        words += platform::systemErrorText(systemCode);
        words += ")";
    }
    return words;
}

}  // namespace companion
