// JSON written byte for byte the way the console's files and peers expect it: ", " and ": "
// between items (or an indented layout), member order kept, and non-ASCII either escaped as
// \uXXXX or written as UTF-8. Values are nlohmann::ordered_json; parsing uses nlohmann too.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace text {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  bool ensure_ascii = true;  // escape every non-ASCII character as \uXXXX
  int indent = -1;           // < 0: one line; >= 0: that many blanks per level
};

std::string json_dumps(const Json& value, const JsonStyle& style = {});

// A text written the way the console's logs quote it: in single quotes (double quotes when
// the text holds a single quote and no double quote), with backslashes, the quote and
// non-printable characters escaped; printable characters of any script stay as they are.
std::string py_repr(const std::string& s);
// A value written the way the console's logs show records: {'key': True, 'n': 3, 's': 'x'}.
std::string py_repr(const Json& value);

// Parses JSON text; throws nlohmann::json::parse_error on bad input.
Json json_parse(std::string_view textual);

}  // namespace text
