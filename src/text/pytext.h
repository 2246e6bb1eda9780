// Text and number rules the console shares everywhere: white space trimming that knows
// Unicode blanks (U+3000 included), lower-casing, the lenient integer and decimal parsing
// used for settings and spreadsheet cells, floor division and half-to-even rounding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// UTF-8 <-> code points. Invalid sequences decode to U+FFFD and clear *ok.
std::u32string utf8_decode(std::string_view s, bool* ok = nullptr);
std::string utf8_encode(std::u32string_view s);
std::string utf8_encode(char32_t c);
bool utf8_valid(std::string_view s);
// The text with every byte that is not part of a valid UTF-8 sequence dropped.
std::string utf8_drop_invalid(std::string_view s);
// Number of code points (what a user would call the length of a name).
std::size_t utf8_length(std::string_view s);

bool is_space(char32_t c);  // white space as str.isspace() sees it
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Removes every character of `chars` (ASCII only) from both ends.
std::string strip_chars(std::string_view s, std::string_view chars);

std::string lower(std::string_view s);  // full Unicode simple lower-casing
std::string upper(std::string_view s);  // full Unicode simple upper-casing
std::string ascii_lower(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// A whole decimal number: surrounding white space, an optional sign, decimal digits of any
// script (fullwidth digits included) and nothing else. Values past the 64-bit range saturate.
std::optional<std::int64_t> parse_int(std::string_view s);
// A decimal number with optional sign, fraction and exponent ("1.5", "-2", "3e-1"). Infinity,
// not-a-number, hexadecimal and anything else unusual give nothing.
std::optional<double> parse_float(std::string_view s);

// Integer division rounding toward negative infinity (-201 div 2 = -101).
std::int64_t floordiv(std::int64_t a, std::int64_t b);
std::int64_t floormod(std::int64_t a, std::int64_t b);
// Rounding to the nearest whole number, ties to the even neighbour (2.5 -> 2, 3.5 -> 4).
double round_half_even(double v);
// Rounding to `digits` decimals, ties to even on the decimal value.
double round_half_even(double v, int digits);

// A decimal number written the way the console shows numbers: the shortest text that reads
// back to the same value, with ".0" on whole numbers and an exponent for very large or small
// values (5.0, 0.1, 1e+16, 1e-05).
std::string format_float(double v);

// Decimal digit value of a code point in any script, or -1.
int digit_value(char32_t c);

}  // namespace text
