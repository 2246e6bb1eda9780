/*
 * Cuts a grade and a seat id out of the name of a homework entry, and decides whether a value
 * meets a marking rule. cut_entry runs the first path: entry_name takes off the listing's prefix
 * and size, a file also loses its extension, then cut_grade and cut_seat both read the resulting
 * name. should_mark runs the second: both sides lose their brackets and case differences, then are
 * compared as numbers, as grades when ordered, or as plain text. The state carried from one entry
 * to the next is the caller's CutPositions, whose signs the cuts correct in place.
 */
#include "marking/mark_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "seatmap/seatmap.h"
#include "text/pytext.h"

namespace marking {

namespace {

using text::utf8_decode;
using text::utf8_encode;

// s[start:stop] with the index rules of an ordinary slice: a negative index counts back from
// the end, every index is clamped to the text, an end at or before the start gives nothing.
std::u32string slice(const std::u32string& s, std::int64_t start, std::int64_t stop) {
  const auto n = static_cast<std::int64_t>(s.size());
  // In a text of six characters -2 becomes 4, -9 becomes 0 and 9 becomes 6, so the substr below
  // never starts past the end, where it would throw.
  auto norm = [n](std::int64_t i) {
    if (i < 0) {
      i += n;
      if (i < 0) i = 0;
    } else if (i > n) {
      i = n;
    }
    return i;
  };
  const std::int64_t a = norm(start), b = norm(stop);
  if (b <= a) return {};
  return s.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
}

bool is_digit(char32_t c) { return text::digit_value(c) >= 0; }

// Digits keep their order and whatever stands between them is dropped: "21级05" gives "2105".
std::u32string digits_of(const std::u32string& s) {
  std::u32string out;
  for (char32_t c : s)
    if (is_digit(c)) out.push_back(c);
  return out;
}

std::u32string last_two(const std::u32string& s) { return s.size() > 2 ? s.substr(s.size() - 2) : s; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A size text or a cut that is really a file size ("12.50 KB").
bool holds_size_unit(const std::string& s) {
  // The letters alone decide, with no number needed beside them, and upper-casing first lets "12
  // kb" count as well.
  const std::string u = text::upper(s);
  return contains(u, "KB") || contains(u, "MB");
}

// Takes the first bracketed group out of an upper-cased text with plain brackets.
std::string inner_group(std::string s, bool whole_group_first) {
  // With whole_group_first, "(A)(B)" loses just its outer pair and gives "A)(B"; without it the
  // first group "A" is taken. Where the first ")" stands before the first "(", or one of them is
  // absent, no group is taken and only the brackets at the ends go: "(85" gives "85".
  const std::size_t open = s.find('('), close = s.find(')');
  if (open != std::string::npos && close != std::string::npos) {
    if (whole_group_first && s.front() == '(' && s.back() == ')') {
      s = s.substr(1, s.size() - 2);
    } else if (open < close) {
      s = s.substr(open + 1, close - open - 1);
    }
  }
  return text::strip_chars(s, "()");
}

std::string prepared(std::string_view s) { return plain_brackets(text::upper(text::strip(s))); }

// The first "open text close" group of `name` whose text holds a digit and no size unit, as
// "open + text + close"; empty when there is none.
std::string digit_group(const std::string& name, std::string_view open, std::string_view close) {
  // Each piece runs up to the next opening bracket, so the unit test also covers text after the
  // closing one. "张三(95)(12.5 KB)" splits into "张三", "95)" and "12.5 KB)"; the first has no
  // closing bracket, and the second gives "(95)".
  for (const std::string& piece : text::split(name, open)) {
    const std::size_t end = piece.find(close);
    if (end == std::string::npos || contains(piece, "KB") || contains(piece, "MB")) continue;
    const std::string inner = piece.substr(0, end);
    const std::u32string cps = utf8_decode(inner);
    if (!inner.empty() && std::any_of(cps.begin(), cps.end(), is_digit))
      return std::string(open) + inner + std::string(close);
  }
  return {};
}

}  // namespace

// ---- comparison ----

const std::vector<std::string>& grade_scale() {
  // The order carries meaning: grade_rank derives each rank from the position here, so a grade put
  // in the wrong place changes the outcome of ">" and "<".
  static const std::vector<std::string> scale = {"A+", "A", "A-", "B+", "B", "B-", "C+",
                                                 "C",  "C-", "D+", "D", "D-", "E", "F"};
  return scale;
}

std::optional<int> grade_rank(const std::string& grade) {
  const auto& scale = grade_scale();
  auto it = std::find(scale.begin(), scale.end(), grade);
  if (it == scale.end()) return std::nullopt;
  // "B" stands at index 4 and gets 14 - 4 = 10, so a better grade has the larger rank. The match
  // is exact: "b" has no rank, which is why should_mark passes cleaned, upper-cased text.
  return static_cast<int>(scale.size()) - static_cast<int>(it - scale.begin());
}

std::string plain_brackets(std::string_view s) {
  return text::replace_all(text::replace_all(s, "（", "("), "）", ")");
}

std::string clean_value(std::string_view value) { return inner_group(prepared(value), true); }

std::string clean_mark_text(std::string_view mark_text) { return inner_group(prepared(mark_text), false); }

std::optional<double> real_value(std::string_view s) {
  const std::string t = text::strip(s);
  // The sign is split off so that "-inf" and "+Infinity" are matched by their word alone. These
  // words are settled here, before the digits are looked at.
  std::size_t sign = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  const bool negative = sign && t[0] == '-';
  const std::string word = text::ascii_lower(t.substr(sign));
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  // Underscores may only stand between two digits; they are then left out.
  bool ok = true;
  const std::u32string cps = utf8_decode(t, &ok);
  if (!ok) return std::nullopt;
  std::u32string plain;
  // "1_000" goes on as "1000", while "_1", "1_" and "1__0" give nothing, because the characters on
  // both sides of an underscore have to be digits.
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U'_') {
      if (i == 0 || i + 1 >= cps.size() || !is_digit(cps[i - 1]) || !is_digit(cps[i + 1])) return std::nullopt;
      continue;
    }
    plain.push_back(cps[i]);
  }
  const std::string number = utf8_encode(plain);
  if (auto v = text::parse_float(number)) return v;

  // A well-formed number too large for a double reads as infinity.
  const std::size_t e = number.find_first_of("eE");
  // For "1e400" the part before the "e" must itself read as a number and the rest must be plain
  // digits after an optional sign. Without both tests, ordinary words holding an "e" would come
  // out as infinity.
  if (e == std::string::npos || !text::parse_float(number.substr(0, e))) return std::nullopt;
  std::string_view exponent(number);
  exponent.remove_prefix(e + 1);
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
  if (exponent.empty() || exponent.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

bool should_mark(const std::string& value, const std::string& mark_logic, const std::string& mark_text) {
  // Brackets and case are evened out on both sides before any comparison, so "（b+）" and "B+" are
  // equal. The readings as number and as grade are made from the cleaned texts.
  const std::string cv = clean_value(value), cm = clean_mark_text(mark_text);
  const auto vn = real_value(cv), mn = real_value(cm);
  const auto vg = grade_rank(cv), mg = grade_rank(cm);
  if (mark_logic == "=") {
    // This looks at the texts as given, not the cleaned ones: a rule text of blanks is not empty
    // and is compared like any other.
    if (mark_text.empty()) return !value.empty();
    // "85.0" equals "85" here, although the texts differ. Two "nan" texts both read as numbers and
    // never compare equal, so they do not mark.
    if (vn && mn) return *vn == *mn;
    return cv == cm;
  }
  if (mark_logic == ">") {
    if (vn && mn) return *vn > *mn;
    // Ranks are needed because letters sort the other way: "A" (13) is above "B+" (11), yet as
    // text "A" comes before "B+".
    if (vg && mg) return *vg > *mg;
    // Reached when the sides are not both numbers or both grades. "B" against "60" is then decided
    // by the first character, and "B" has the higher code.
    return cv > cm;
  }
  if (mark_logic == "<") {
    if (vn && mn) return *vn < *mn;
    if (vg && mg) return *vg < *mg;
    return cv < cm;
  }
  return false;
}

// ---- names of homework entries ----

std::string entry_name(const std::string& entry, bool* is_file) {
  static const std::string file_prefix = "[文件] ", folder_prefix = "[文件夹] ";
  if (is_file) *is_file = false;
  if (text::starts_with(entry, file_prefix)) {
    if (is_file) *is_file = true;
    std::string rest = entry.substr(file_prefix.size());
    // The last opening bracket is used, so "张三(B) (12.50 KB)" loses only its size. " B" is looked
    // for with its blank: "(512 B)" is a size, but a grade written "(B)" stays in the name.
    const std::size_t open = rest.rfind('(');
    if (text::ends_with(rest, ")") && open != std::string::npos) {
      const std::string size = text::upper(rest.substr(open));
      if (contains(size, "KB") || contains(size, "MB") || contains(size, " B") || contains(size, "BYTES"))
        rest = text::strip(rest.substr(0, open));
    }
    return rest;
  }
  if (text::starts_with(entry, folder_prefix)) return entry.substr(folder_prefix.size());
  return entry;
}

std::string without_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  // In ".bashrc" the first other character is at 1, after the dot at 0, so the name stays whole;
  // "a.tar.gz" has one at 0 and gives "a.tar".
  if (name.find_first_not_of('.') >= dot) return name;  // only dots before the last one
  return name.substr(0, dot);
}

std::string cut_grade(const std::string& name, CutPositions& pos) {
  const std::u32string s = utf8_decode(name);
  const auto n = static_cast<std::int64_t>(s.size());
  if (pos.char_from > 0) pos.char_from = -pos.char_from;
  if (pos.char_to > 0) pos.char_to = -pos.char_to;

  std::u32string cut;
  if (pos.char_from < pos.char_to) {
    // From -3 to -1 in a name of eight characters gives start 5 and end 8, the last three. A count
    // longer than the name starts at 0, and the end never falls before the start.
    const std::int64_t start = std::max<std::int64_t>(0, n + pos.char_from);
    const std::int64_t end = std::max(start, n + pos.char_to + 1);
    if (start < n) cut = slice(s, start, end);
    // "..._100" cut at its last two characters gives "00": the grade is taken one further.
    if (cut == U"00" && start >= 1) {
      std::u32string wider = slice(s, start - 1, end);
      if (!holds_size_unit(utf8_encode(wider))) cut = wider;
    }
  } else {
    // Equal positions take one character: -2 and -2 on "05_B+" slice from 3 to 4 and give "B".
    // With char_to at -1 the stop becomes 0, the start of the text, so the slice is empty and the
    // fallbacks below choose.
    cut = slice(s, pos.char_from, pos.char_to + 1);
  }

  if (cut.empty()) {
    // The last bracketed group, when it is no file size.
    for (std::size_t i = s.size(); i-- > 0;) {
      // Only the last opening bracket is tried; the loop ends there even if its group is a size or
      // is never closed. The group keeps its brackets, which clean_value removes when the grade is
      // compared.
      if (s[i] != U'(' && s[i] != U'（') continue;
      for (std::size_t j = i + 1; j < s.size(); ++j)
        if (s[j] == U')' || s[j] == U'）') {
          std::u32string group = s.substr(i, j - i + 1);
          if (!holds_size_unit(utf8_encode(group))) cut = group;
          break;
        }
      break;
    }
  }
  // The last resort for a name with no usable group is its final character, so only an empty name
  // leaves the cut empty.
  if (cut.empty() && !s.empty()) cut = s.substr(s.size() - 1);

  std::string grade = utf8_encode(cut);
  // The cut ran into a file size, so a bracketed group with a digit replaces it, plain brackets
  // first and full-width ones if that left a size.
  if (!grade.empty() && holds_size_unit(grade)) {
    std::string group = digit_group(name, "(", ")");
    if (!group.empty()) grade = group;
    if (grade.empty() || holds_size_unit(grade)) {
      group = digit_group(name, "（", "）");
      if (!group.empty()) grade = group;
    }
    // digit_group knows the units in capitals only, so "(12.5 kb)" can come back from it; it is
    // dropped here, and the grade stays empty rather than showing a size.
    if (holds_size_unit(grade)) grade.clear();
  }
  return grade;
}

std::pair<std::string, std::string> cut_seat(const std::string& name, CutPositions& pos) {
  const std::u32string s = utf8_decode(name);
  std::u32string seat;
  bool found = false;
  bool whole = false;  // a seat number taken as it stands, of any length
  const std::size_t underscore = s.find(U'_');
  if (underscore != std::u32string::npos) {
    const std::u32string head = s.substr(0, underscore);
    const std::u32string digits = digits_of(head);
    if (!head.empty() && digits.size() == head.size()) {
      // "105_张三": the seat is 105, not 05.
      seat = head;
      found = whole = true;
    } else if (digits.size() >= 2) {
      // "21级05_张三" has the digits "2105" before the underscore and gives "05". A single digit
      // among other characters, as in "5班_张三", is too little, and the positions are tried instead.
      seat = last_two(digits);
      found = true;
    }
  }
  if (!found) {
    if (pos.seat_from < 0) pos.seat_from = -pos.seat_from;
    if (pos.seat_to < 0) pos.seat_to = -pos.seat_to;
    // The positions count from 1 and include the last, hence the -1 on the start alone: 6 to 7 on
    // "2024105张三" slices from 5 to 7 and gives "05".
    seat = digits_of(slice(s, pos.seat_from - 1, pos.seat_to));
  }
  // When the positions held no digit, or lay past the end of a short name, the digits of the whole
  // name are used: "张三12" gives "12".
  if (seat.empty()) seat = last_two(digits_of(s));

  if (seat.empty()) return {"", ""};
  // The seat map's own form of a seat number ("5" -> "05", "105" stays).
  const std::string id = seatmap::seat_id_of(utf8_encode(whole ? seat : last_two(seat)));
  // The two results can differ in length: positions 1 to 4 on "2105张三" return the digits "2105",
  // while the id is made from "05".
  return {utf8_encode(seat), id};
}

EntryCut cut_entry(const std::string& entry, CutPositions& pos) {
  EntryCut out;
  bool is_file = false;
  const std::string raw = entry_name(entry, &is_file);
  // A folder's name keeps its dots, since what follows the last one is no extension there.
  out.name = is_file ? without_extension(raw) : raw;
  out.grade = cut_grade(out.name, pos);
  auto [seat, id] = cut_seat(out.name, pos);
  out.seat_number = seat;
  out.computer_id = id;
  return out;
}

// ---- seats, names and columns ----

std::string two_digit_form(const std::string& s) {
  const std::u32string cps = utf8_decode(s);
  // The length is taken in characters because s.size() counts bytes. "5" gives "05" and "105"
  // gives "05"; an empty text comes back empty.
  if (cps.size() == 1) return "0" + s;
  if (cps.size() > 2) return utf8_encode(cps.substr(cps.size() - 2));
  return s;
}

std::string name_from_seat_text(const std::string& box_text) {
  const std::size_t nl = box_text.find('\n');
  std::string name = text::strip(plain_brackets(box_text.substr(0, nl)));
  static const std::string unsigned_word = "未签到";
  // The second trim removes the blank that stood before the word: "张三 未签到" gives "张三". Only the
  // end of the first line is looked at, as the seat box's later lines were cut off above.
  if (text::ends_with(name, unsigned_word)) name = text::strip(name.substr(0, name.size() - unsigned_word.size()));
  return name;
}

std::int64_t col_to_index(const std::string& col) {
  std::int64_t index = 0;
  for (char32_t c : utf8_decode(text::upper(col))) {
    if (c < U'A' || c > U'Z') throw std::invalid_argument("列名只能由字母组成: " + col);
    // "A" counts as 1, not 0, so that "A" and "AA" differ. "AB" becomes 1 * 26 + 2 = 28 and is
    // returned as 27.
    const std::int64_t digit = static_cast<std::int64_t>(c) - 65 + 1;
    // The limit is tested before the multiplication, because a signed overflow would be undefined
    // behaviour and could not be detected afterwards.
    if (index > (std::numeric_limits<std::int64_t>::max() - std::abs(digit)) / 26 ||
        index < (std::numeric_limits<std::int64_t>::min() + std::abs(digit)) / 26)
      throw std::overflow_error("列名过长: " + col);
    index = index * 26 + digit;
  }
  return index - 1;
}

std::optional<std::size_t> only_match_by_containment(const std::vector<std::string>& names, const std::string& name,
                                                     std::vector<std::string>* candidates) {
  std::optional<std::size_t> found;
  int count = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Empty names are passed over because an empty text is contained in every name. An empty
    // `name` matches every non-empty one for the same reason.
    if (names[i].empty() || (names[i].find(name) == std::string::npos && name.find(names[i]) == std::string::npos))
      continue;
    // Entries are counted, not distinct names: the same name twice counts as two and gives
    // nothing. Matches are appended to `candidates`, which is not cleared first.
    ++count;
    found = i;
    if (candidates) candidates->push_back(names[i]);
  }
  if (count != 1) return std::nullopt;
  return found;
}

bool validate_char_input(const std::string& p) {
  // The check runs on the text after each key, so the steps on the way to "-12", the empty text
  // and "-", must pass or nothing could be typed.
  if (p.empty() || p == "-") return true;
  auto v = text::parse_int(p);
  return v && *v >= -30 && *v <= -1;
}

}  // namespace marking
