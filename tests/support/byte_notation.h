#pragma once
// Bytes written as readable tokens separated by blanks: literal text, or one
// of SP TAB CR LF QT SUB NUL, a hex byte such as 0xFF, or a count and a
// token joined by '*' (255*A). "a.wav, SP b.wav CR LF" is the file
// "a.wav, b.wav\r\n".

#include <string>
#include <string_view>

std::string bytesOf(std::string_view notation);
