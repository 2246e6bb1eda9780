// The names of what is sent: the two rewriting rules of the send-file window (drop the student
// number at the front, drop a trailing note or a number of final characters), the split of a
// file name into stem and extension, and the seat number an entry name carries.
// Positions and lengths count characters (code points), never bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace filesend {

// The name options of the send-file window.
struct NameOptions {
  bool remove_student_id = false;
  bool remove_special_chars = false;
  std::optional<std::int64_t> special_from;  // counted from the end; absent means -3
  std::optional<std::int64_t> special_to;    // taken and ignored
  std::int64_t student_id_from = 1;          // first character of the student number, from 1
  std::int64_t student_id_to = 8;            // its last character
  bool any() const { return remove_student_id || remove_special_chars; }
};

// Rule 1 (student number), then rule 2 (tail) on its result. Never fails; with both options
// off the name comes back unchanged.
std::string _transform_name_for_send(const std::string& original_name, const NameOptions& options);

// "作业.docx" -> ("作业", ".docx"). The extension runs from the last "." on; a name whose
// characters before that "." are all dots (".bashrc", "..x") has none.
std::pair<std::string, std::string> split_extension(const std::string& name);

// The name a file is sent under: its own name, or, when an option is on, the rewritten stem
// followed by the extension; a stem that rewrites to nothing keeps the whole own name.
std::string name_for_send(const std::string& file_name, const NameOptions& options);

// A seat text as the seat map writes seat ids: a whole number with at least two digits ("5"
// and " 05 " give "05", "123" stays), anything else trimmed.
std::string _fmt_seat(const std::string& s);

// The characters `from` to `to` (from 1, both included) of a name, the way a slice
// name[from-1:to] takes them (a start of 0 counts from the end).
std::string characters(const std::string& name, std::int64_t from, std::int64_t to);

// The seat an entry name carries at positions from..to, formatted; nothing when the name is
// shorter than `to` or the characters are no whole number.
std::optional<std::string> entry_seat(const std::string& name, std::int64_t from, std::int64_t to);

// A roster seat-change text "05-->07,原因": the old and the new seat, trimmed; nothing without "-->".
std::optional<std::pair<std::string, std::string>> parse_seat_change(const std::string& reason);

}  // namespace filesend
