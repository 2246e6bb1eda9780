// Settings files in the INI form the console keeps beside its executable: "[section]" heads,
// "key = value" (or "key: value") lines, "#" and ";" comment lines, indented continuation
// lines. Keys are case-insensitive and stored lower-cased; sections and keys keep file order.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace text {

struct IniError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  using Section = std::vector<std::pair<std::string, std::string>>;

  // Parses UTF-8 text (a leading byte-order mark is skipped). Throws IniError on a line that
  // is neither a section, a key nor a comment, on a key before any section, and on a
  // section or key that appears twice.
  static IniFile parse(std::string_view text);
  // The same into `out`, which keeps what was read before a line that throws.
  static void parse_into(std::string_view text, IniFile& out);
  // Reads and parses a file; throws IniError (also for an unreadable file).
  static IniFile load(const std::string& path);

  bool has_section(const std::string& section) const;
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  std::string get_or(const std::string& section, const std::string& key, const std::string& fallback) const;
  // Boolean values as settings files write them: 1/yes/true/on and 0/no/false/off, any case.
  std::optional<bool> get_bool(const std::string& section, const std::string& key) const;

  void add_section(const std::string& section);
  void set(const std::string& section, const std::string& key, const std::string& value);
  void remove_section(const std::string& section);

  const std::vector<std::pair<std::string, Section>>& sections() const { return sections_; }

  // "[section]\nkey = value\n...\n\n" for every section, in order.
  std::string to_string() const;

 private:
  Section* find(const std::string& section);
  const Section* find(const std::string& section) const;
  std::vector<std::pair<std::string, Section>> sections_;
};

}  // namespace text
