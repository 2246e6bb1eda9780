// The rules of the marking window, as plain text operations: how a homework entry's name gives
// a grade and a seat, how a value is compared with the teacher's rule, and the small
// conversions between seat numbers, column letters and positions.
//
// Positions in names count characters, never bytes: a Chinese character is one position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marking {

// ---- comparison (the red mark beside a seat) ----

// The fourteen grades, best first.
const std::vector<std::string>& grade_scale();
// 14 for "A+" down to 1 for "F"; nothing for a text that is no grade.
std::optional<int> grade_rank(const std::string& grade);

// A value prepared for comparing: trimmed, upper-cased, full-width brackets made plain, a
// bracketed group taken out ("(B+)" -> "B+", "A(B)C" -> "B"), brackets stripped at both ends.
std::string clean_value(std::string_view value);
// The rule text prepared the same way, except that a text wholly in brackets is not singled
// out: the first bracketed group is taken ("(A)(B)" -> "A", where a value gives "A)(B").
std::string clean_mark_text(std::string_view mark_text);

// The real number the whole text reads as, the way the original program's number reader takes
// it: blanks around, a sign, digits of any script with underscores between them, a fraction,
// an exponent, and the words inf, infinity and nan in any case. Nothing for anything else.
std::optional<double> real_value(std::string_view s);
inline bool is_float_str(std::string_view s) { return real_value(s).has_value(); }

// Whether `value` meets the rule "value <mark_logic> mark_text": numbers as numbers, grades by
// rank, anything else as text (by character codes). An empty rule text with "=" takes every
// non-empty value; an operator other than "=", ">" and "<" never marks.
bool should_mark(const std::string& value, const std::string& mark_logic, const std::string& mark_text);

// ---- names of homework entries ----

// The grade and seat cut positions of the folder mode. The grade positions count back from the
// end of the name (a positive one is taken as negative, for this and every later entry); the
// seat positions count from 1 at the start (a negative one is taken as positive).
struct CutPositions {
  std::int64_t char_from = -2, char_to = -2;
  std::int64_t seat_from = 6, seat_to = 7;
};

// What one listing entry gives.
struct EntryCut {
  std::string name;          // the name the cuts are made from (a file's without its extension)
  std::string grade;         // the cut grade text
  std::string seat_number;   // the seat digits found
  std::string computer_id;   // the seat id ("05"), or empty
};

// The name of a listing entry: "[文件] name (size)" gives name, "[文件夹] name" gives name, any
// other text stays whole. `is_file` tells whether it was a file entry.
std::string entry_name(const std::string& entry, bool* is_file = nullptr);
// A file name without its extension: the text before its last ".", unless every "." stands at
// the beginning (".bashrc" stays whole).
std::string without_extension(const std::string& name);
// The grade cut out of `name` by the positions (which it may turn positive or negative).
std::string cut_grade(const std::string& name, CutPositions& pos);
// The seat digits of `name`, and the seat id made of them: a part before the first "_" made of
// digits alone is the seat number whole ("105_张三" is seat 105); otherwise the last two digits
// found count. The id is the seat map's form of that number ("3" -> "03").
std::pair<std::string, std::string> cut_seat(const std::string& name, CutPositions& pos);
// The whole of one listing entry.
EntryCut cut_entry(const std::string& entry, CutPositions& pos);

// ---- seats, names and columns ----

// A text of one character gets a leading "0", a longer one than two keeps its last two.
std::string two_digit_form(const std::string& s);
// The student's name as a seat box shows it: the first line, full-width brackets made plain,
// trimmed, without a trailing "未签到".
std::string name_from_seat_text(const std::string& box_text);
// Full-width brackets made plain.
std::string plain_brackets(std::string_view s);

// Column letters to a 0-based index: "A" 0, "Z" 25, "AA" 26 (in either case); "" gives -1.
// Throws std::invalid_argument for a text with anything but letters ("1", "A1") and
// std::overflow_error for one too long to be any column.
std::int64_t col_to_index(const std::string& col);

// The one name of `names` that contains `name` or is contained in it; nothing when none or
// several do (`candidates` then holds those that do).
std::optional<std::size_t> only_match_by_containment(const std::vector<std::string>& names, const std::string& name,
                                                     std::vector<std::string>* candidates = nullptr);

// Key validation of the grade-position entries: the empty text, "-", or a whole number from -30
// to -1.
bool validate_char_input(const std::string& p);

}  // namespace marking
