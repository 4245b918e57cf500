// JSON as the command line writes and reads it: the values are the JSON
// library's, the text is ours, so that every object prints the same way
// whichever program or platform wrote it.
//
// Numbers print as the shortest text that reads back the same: a whole
// number up to 2^53 without a fraction, others in decimal or with an
// exponent, whichever is shorter. Strings keep their UTF-8 and escape only
// what JSON requires; a byte that is not UTF-8 becomes U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace cli {

// Keys in the order of their names.
using Json = nlohmann::json;
// Keys in the order they were added.
using OrderedJson = nlohmann::ordered_json;

// On one line, without its newline.
std::string JsonLine(const Json& value);
std::string JsonLine(const OrderedJson& value);
// Four blanks a level, one member a line, ending in a newline.
std::string JsonIndented(const Json& value);

// Parses one JSON text. "" or why it is no JSON (with where it stops).
std::string ParseJson(std::string_view text, Json* value);

// `text` with every byte that is not part of a UTF-8 character replaced by
// U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace cli
