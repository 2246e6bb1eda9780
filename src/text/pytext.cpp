#include "text/pytext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale.h>
#include <wctype.h>

namespace text {

namespace {
// Decodes the code point at s[i]; returns its length in bytes. An invalid sequence counts as
// one byte decoding to U+FFFD.
std::size_t next_cp(std::string_view s, std::size_t i, char32_t& cp, bool& valid) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  valid = true;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  }
  bool ok = len != 0 && i + len <= s.size();
  for (std::size_t k = 1; ok && k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) ok = false;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
             cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
    ok = false;
  if (!ok) {
    cp = 0xFFFD;
    valid = false;
    return 1;
  }
  return len;
}
}  // namespace

std::u32string utf8_decode(std::string_view s, bool* ok) {
  std::u32string out;
  out.reserve(s.size());
  bool good = true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    bool valid;
    i += next_cp(s, i, cp, valid);
    good = good && valid;
    out.push_back(cp);
  }
  if (ok) *ok = good;
  return out;
}

std::string utf8_encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) out += utf8_encode(c);
  return out;
}

bool utf8_valid(std::string_view s) {
  bool ok = true;
  utf8_decode(s, &ok);
  return ok;
}

std::string utf8_drop_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    bool valid;
    std::size_t len = next_cp(s, i, cp, valid);
    if (valid) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::size_t utf8_length(std::string_view s) { return utf8_decode(s).size(); }

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Byte offsets of the first non-space code point and of the end of the last one.
void space_bounds(std::string_view s, std::size_t& begin, std::size_t& end) {
  begin = s.size();
  end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    bool valid;
    std::size_t len = next_cp(s, i, cp, valid);
    if (!(valid && is_space(cp))) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin == s.size()) end = begin;
}

}  // namespace

std::string strip(std::string_view s) {
  std::size_t b, e;
  space_bounds(s, b, e);
  return std::string(s.substr(b, e - b));
}

std::string lstrip(std::string_view s) {
  std::size_t b, e;
  space_bounds(s, b, e);
  return std::string(s.substr(b));
}

std::string rstrip(std::string_view s) {
  std::size_t b, e;
  space_bounds(s, b, e);
  return std::string(s.substr(0, e));
}

std::string strip_chars(std::string_view s, std::string_view chars) {
  std::size_t b = 0, e = s.size();
  while (b < e && chars.find(s[b]) != std::string_view::npos) ++b;
  while (e > b && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(b, e - b));
}

namespace {
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}
}  // namespace

namespace {
std::string ascii_case(std::string_view s, bool to_upper) {
  std::string out(s);
  for (char& c : out) {
    if (to_upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!to_upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string change_case(std::string_view s, bool to_upper) {
  locale_t loc = utf8_locale();
  bool ok = true;
  std::u32string cps = utf8_decode(s, &ok);
  if (!ok) return ascii_case(s, to_upper);
  for (char32_t& c : cps) {
    if (c < 0x80) {
      if (to_upper && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
      else if (!to_upper && c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    } else if (loc) {
      const auto w = static_cast<wint_t>(c);
      c = static_cast<char32_t>(to_upper ? towupper_l(w, loc) : towlower_l(w, loc));
    }
  }
  return utf8_encode(cps);
}
}  // namespace

std::string lower(std::string_view s) { return change_case(s, false); }
std::string upper(std::string_view s) { return change_case(s, true); }
std::string ascii_lower(std::string_view s) { return ascii_case(s, false); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

int digit_value(char32_t c) {
  // First code point of each run of ten decimal digits (Unicode category Nd).
  static const char32_t zeros[] = {
      0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66,
      0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946,
      0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0,
      0xA9F0, 0xAA50, 0xABF0, 0xFF10, 0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0,
      0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50,
      0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140,
      0x1E2F0, 0x1E950, 0x1FBF0};
  for (char32_t z : zeros)
    if (c >= z && c < z + 10) return static_cast<int>(c - z);
  return -1;
}

namespace {
// Turns digits of any script into ASCII; other characters are kept as they are.
std::string ascii_digits(std::string_view s, bool& ok) {
  std::u32string cps = utf8_decode(s, &ok);
  std::string out;
  for (char32_t c : cps) {
    int d = c < 0x80 ? -1 : digit_value(c);
    if (d >= 0)
      out.push_back(static_cast<char>('0' + d));
    else if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      out.push_back('\x01');  // never valid in a number
  }
  return out;
}

// The trimmed text with ASCII digits, and where its number starts after an optional sign.
bool number_text(std::string_view s, std::string& t, bool& neg, std::size_t& start) {
  bool ok = true;
  t = ascii_digits(strip(s), ok);
  if (!ok || t.empty()) return false;
  neg = t[0] == '-';
  start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  return true;
}
}  // namespace

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::string t;
  bool neg = false;
  std::size_t i = 0;
  if (!number_text(s, t, neg, i) || i >= t.size()) return std::nullopt;
  // Saturate rather than fail: a huge value still means "as large as possible".
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                  : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  bool saturated = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (!saturated) {
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (v > (limit - d) / 10) {
        saturated = true;
        v = limit;
      } else {
        v = v * 10 + d;
      }
    }
  }
  if (neg) {
    if (v == limit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(v);
  }
  return static_cast<std::int64_t>(v);
}

std::optional<double> parse_float(std::string_view s) {
  std::string t;
  bool neg = false;
  std::size_t i = 0;
  if (!number_text(s, t, neg, i)) return std::nullopt;
  // Grammar: digits [. digits] | . digits, then optional e[+-]digits.
  std::size_t start = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(t.data() + start, t.data() + t.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a finite number.
    std::string_view body(t.data() + start, t.size() - start);
    std::size_t e = body.find_first_of("eE");
    bool negexp = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    if (!negexp) return std::nullopt;
    v = 0.0;
  } else if (res.ec != std::errc() || res.ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

std::int64_t floordiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floormod(std::int64_t a, std::int64_t b) { return a - floordiv(a, b) * b; }

double round_half_even(double v) { return std::nearbyint(v); }  // default FE_TONEAREST is ties-to-even

double round_half_even(double v, int digits) {
  if (!std::isfinite(v)) return v;
  // printf rounds the exact binary value, ties to even: the same answer as rounding the
  // number the value really is (2.675 is stored just below and becomes 2.67).
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  double out = 0;
  std::from_chars(buf, buf + std::strlen(buf), out);
  return out;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out by the exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  std::size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out;
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    std::size_t point = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= point) {
      out = digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace text
