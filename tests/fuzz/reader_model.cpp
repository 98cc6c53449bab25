/*
 * Splits bytes into fields with one index that only moves forward: blanks are skipped, text is
 * gathered, then the rest of the separator is consumed. A field is stored only once it is
 * terminated or full, so one cut off by the end of the data is dropped.
 */
#include "reader_model.h"

namespace {

// Inside quotes, commas and line ends are plain text.
bool isTerminator(char c, bool quoted)
{
    return quoted ? c == '"' : (c == ',' || c == '\r' || c == '\n');
}

}  // namespace

ModelRead modelFields(std::string_view bytes, std::size_t most)
{
    const std::string_view data = bytes.substr(0, bytes.find('\x1a'));
    const std::size_t n = data.size();
    std::size_t at = 0;
    ModelRead read;
    while (read.fields.size() < most) {
        while (at < n && data[at] == ' ') {
            ++at;
        }
        if (at == n) {
            return read;
        }
        const bool quoted = data[at] == '"';
        if (quoted) {
            ++at;
        }
        std::string field;
        char terminator = 0;
        bool full = false;
        for (;;) {
            if (at == n) {
                return read;
            }
            const char c = data[at++];
            if (isTerminator(c, quoted)) {
                terminator = c;
                break;
            }
            field += c;
            // A full field consumes no terminator: 300 letters and a comma give fields of 255 and
            // 45.
            if (field.size() == 255) {
                full = true;
                break;
            }
        }
        if (!full) {
            if (terminator == '"') {
                while (at < n && (data[at] == ' ' || data[at] == '\t')) {
                    ++at;
                }
                // Without a separator after the closing quote nothing more is consumed: "a"b gives
                // a, then b starts the next field.
                terminator = (at < n && isTerminator(data[at], false)) ? data[at++] : 0;
            }
            if (terminator == '\r') {
                while (at < n && data[at] == '\n') {
                    ++at;
                }
            } else if (terminator == '\n') {
                // Takes LF CR LF as one line end, so no empty field appears between.
                if (at < n && (data[at] == '\r' || data[at] == '\n')) {
                    ++at;
                    while (at < n && data[at] == '\n') {
                        ++at;
                    }
                }
            }
        }
        read.fields.push_back(field);
    }
    return read;
}
