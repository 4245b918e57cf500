// Text for the terminal and for JSON.
//
// The window's texts are bytes in the Japanese Windows code page (CP932);
// the command line speaks UTF-8.
#pragma once

#include <optional>
#include <string>

namespace cli {

// The bytes decoded from CP932 as the window shows them (up to the first NUL,
// invalid bytes as U+FFFD), in UTF-8.
std::string Utf8FromAnsi(const std::string& bytes);

// `utf8` with control characters written as \xNN, so that a text from an
// update file can neither move the cursor nor break a line of output.
std::string Printable(const std::string& utf8);

// UTF-8 text in CP932 bytes, or nothing when a character has no CP932 code
// (or the text is not UTF-8). ASCII stays as it is. When it fails, *why (if
// given) names the character and its position, counted from 1:
// "'€' (U+20AC), character 3".
std::optional<std::string> AnsiFromUtf8(const std::string& utf8, std::string* why = nullptr);

}  // namespace cli
