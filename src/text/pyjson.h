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

// Parses JSON text; throws nlohmann::json::parse_error on bad input.
Json json_parse(std::string_view textual);

}  // namespace text
