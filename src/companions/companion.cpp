#include "companion.h"

#include <algorithm>
#include <cstdio>

#include "byte_string.h"
#include "command_file.h"
#include "errors.h"
#include "list_file.h"
#include "platform/platform.h"

#ifndef ROTATION_VERSION
#error "the build defines ROTATION_VERSION"
#endif

namespace companion {

std::string_view version()
{
    return ROTATION_VERSION;
}

namespace {
bool printedSomething = false;
}  // namespace

void printOut(std::string_view text)
{
    // A failed write shows in the stream's error flag, which finish() reads.
    printedSomething = printedSomething || !text.empty();
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

void printError(std::string_view text)
{
    // Nowhere is left to tell of a failure to write a message.
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
}

int finish(std::string_view program, int status)
{
    // A closed standard output was given the null device at the start, which
    // takes everything: what was meant for it is lost all the same.
    if (printedSomething && platform::standardOutputWasClosed()) {
        printError(std::string{program} + ": cannot write to standard output: it is closed\n");
        return status == succeeded ? failed : status;
    }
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

bool asksForHelp(std::string_view argument)
{
    return argument == "--help" || (platform::pathSeparator() == '\\' && argument == "/?");
}

namespace {

// cmd's own syntax: a name holding one of these is not read as a name.
constexpr std::string_view shellSpecials = "%&^|<>()!";

NameProblem bytesProblem(std::string_view name)
{
    for (const char byte : name) {
        const auto code = static_cast<unsigned char>(byte);
        if (byte == ' ') {
            return NameProblem::blank;
        }
        if (byte == ',') {
            return NameProblem::comma;
        }
        if (byte == '"') {
            return NameProblem::quote;
        }
        if (code < 0x20 || code == 0x7F) {
            return NameProblem::controlByte;
        }
        if (shellSpecials.find(byte) != std::string_view::npos) {
            return NameProblem::shellSpecial;
        }
    }
    return NameProblem::none;
}

}  // namespace

NameProblem nameProblem(std::string_view name)
{
    if (name.empty()) {
        return NameProblem::empty;
    }
    if (const NameProblem problem = bytesProblem(name); problem != NameProblem::none) {
        return problem;
    }
    if (name.front() == '/') {
        return NameProblem::leadingSlash;
    }
    if (name.size() > PreviousChoice::capacity) {
        return NameProblem::tooLong;
    }
    return isEndMarker(name) ? NameProblem::endMarker : NameProblem::none;
}

NameProblem directoryProblem(std::string_view directory)
{
    if (const NameProblem problem = bytesProblem(directory); problem != NameProblem::none) {
        return problem;
    }
    return directory.size() > Field::capacity ? NameProblem::tooLong : NameProblem::none;
}

std::string_view nameProblemText(NameProblem problem)
{
    switch (problem) {
    case NameProblem::none: return "";
    case NameProblem::empty: return "empty: the copy command would name no source";
    case NameProblem::blank:
        return "a blank: the copy command writes names as they stand, so neither a shell nor "
               "toncopy can tell source from target, and the previous choice read back stops "
               "at it";
    case NameProblem::comma:
        return "a comma: it ends a field of the list, and the previous choice read back stops "
               "at it";
    case NameProblem::quote:
        return "a quotation mark: the list's reader takes it for the start of a quoted field";
    case NameProblem::controlByte:
        return "a control byte (a tab, a line end or another byte below 0x20): the list's "
               "reader or the shell takes it for a separator";
    case NameProblem::shellSpecial:
        return "one of cmd's special characters (% & ^ | < > ( ) !): Windows' cmd reads it as "
               "its own syntax, and the copy fails";
    case NameProblem::leadingSlash:
        return "a leading /: Windows' cmd reads it as a switch, and the copy fails";
    case NameProblem::tooLong:
        return "longer than the 249 bytes that the previous choice holds: read back cut, it is "
               "never recognised, so it can be drawn twice in a row";
    case NameProblem::endMarker:
        return "the end marker `end`: it would end the entries";
    }
    return "";
}

bool isSoundName(std::string_view name)
{
    static constexpr std::string_view extensions[] = {".wav", ".ogg", ".oga", ".mp3", ".flac",
                                                      ".opus"};
    for (const std::string_view extension : extensions) {
        if (name.size() > extension.size()) {
            std::string tail{name.substr(name.size() - extension.size())};
            for (char& byte : tail) {
                byte = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
            }
            if (tail == extension) {
                return true;
            }
        }
    }
    return false;
}

std::string listFileContent(const std::vector<std::string>& entries, std::string_view directory,
                            bool quiet)
{
    const std::string_view lineEnd = commandformat::lineEnd;
    std::string content;
    for (const std::string& entry : entries) {
        content += entry;
        content += lineEnd;
    }
    content += "end";
    content += lineEnd;
    content += directory;
    content += lineEnd;
    content += quiet ? "quiet" : "";
    content += lineEnd;
    return content;
}

std::string shellWord(std::string_view text)
{
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789._-/\\:+=@") == std::string_view::npos;
    if (plain) {
        return std::string{text};
    }
    if (platform::pathSeparator() == '\\') {
        // cmd has no escape inside double quotes; a name with a quote in it
        // cannot be written at all.
        std::string word = "\"";
        word += text;
        word += '"';
        return word;
    }
    std::string word = "'";
    for (const char byte : text) {
        if (byte == '\'') {
            word += "'\\''";
        } else {
            word += byte;
        }
    }
    word += '\'';
    return word;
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
