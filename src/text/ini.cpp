/*
 * Parses INI text into an ordered list of sections, each an ordered list of keys and values, and
 * writes it back in that order. Loading a file only reads its bytes and hands them to the parser,
 * which throws `IniError` with the line number at the first bad line. Lookups and edits go through
 * `find` and scan linearly. Keys are lower-cased on parsing, reading and setting, while section
 * names keep their case. Comments are not stored, so writing a parsed file back drops them.
 */
#include "text/ini.h"

#include <fstream>
#include <sstream>

#include "text/pytext.h"

namespace text {

namespace {
bool is_blank_or_comment(const std::string& stripped) {
  return stripped.empty() || stripped[0] == '#' || stripped[0] == ';';
}
}  // namespace

IniFile IniFile::parse(std::string_view data) {
  IniFile ini;
  parse_into(data, ini);
  return ini;
}

void IniFile::parse_into(std::string_view data, IniFile& ini) {
  // A UTF-8 byte order mark would otherwise become part of the first line and hide a section head
  // there.
  if (starts_with(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  Section* current = nullptr;
  // Points at the value that an indented line may extend, null when there is none. It is set again
  // after every added key, so it does not outlast a move of the stored pairs.
  std::string* last_value = nullptr;
  std::size_t last_indent = 0;
  int lineno = 0;
  for (std::string raw_line : split(data, "\n")) {
    ++lineno;
    if (!raw_line.empty() && raw_line.back() == '\r') raw_line.pop_back();
    std::string stripped = strip(raw_line);
    // Indent counts characters, so a tab weighs the same as one space.
    std::size_t indent = raw_line.find_first_not_of(" \t");
    if (indent == std::string::npos) indent = raw_line.size();
    if (is_blank_or_comment(stripped)) {
      // A blank line inside a continued value is kept as part of it.
      if (stripped.empty() && last_value) last_value->push_back('\n');
      else last_value = nullptr;
      continue;
    }
    // Tested before heads and keys: after "a = 1", an indented "b = 2" continues the value, giving
    // "1", a line break and "b = 2".
    if (last_value && indent > last_indent) {
      *last_value += "\n" + stripped;
      continue;
    }
    // Blank lines that ended up at the end of a value are not part of it.
    if (last_value)
      while (!last_value->empty() && last_value->back() == '\n') last_value->pop_back();
    last_value = nullptr;
    if (stripped.front() == '[') {
      // Text after the first closing bracket is ignored.
      std::size_t close = stripped.find(']');
      if (close == std::string::npos)
        throw IniError("line " + std::to_string(lineno) + ": section head without ']'");
      std::string name = stripped.substr(1, close - 1);
      if (ini.has_section(name))
        throw IniError("line " + std::to_string(lineno) + ": section '" + name + "' already exists");
      ini.sections_.emplace_back(name, Section{});
      current = &ini.sections_.back().second;
      continue;
    }
    if (!current) throw IniError("line " + std::to_string(lineno) + ": key outside any section");
    // The first separator of either kind splits the line, so "a = b:c" gives key "a" and value
    // "b:c". A line starting with a separator has no key and is refused.
    std::size_t eq = stripped.find_first_of("=:");
    if (eq == std::string::npos || eq == 0)
      throw IniError("line " + std::to_string(lineno) + ": not a key = value line");
    std::string key = lower(strip(stripped.substr(0, eq)));
    std::string value = strip(stripped.substr(eq + 1));
    for (auto& kv : *current)
      if (kv.first == key)
        throw IniError("line " + std::to_string(lineno) + ": key '" + key + "' already exists");
    current->emplace_back(key, value);
    last_value = &current->back().second;
    last_indent = indent;
  }
  // The loop trims a value only when another line follows, so the last one is trimmed here.
  if (last_value)
    while (!last_value->empty() && last_value->back() == '\n') last_value->pop_back();
}

IniFile IniFile::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IniError("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw IniError("cannot read " + path);
  return parse(ss.str());
}

IniFile::Section* IniFile::find(const std::string& section) {
  for (auto& s : sections_)
    if (s.first == section) return &s.second;
  return nullptr;
}

const IniFile::Section* IniFile::find(const std::string& section) const {
  for (auto& s : sections_)
    if (s.first == section) return &s.second;
  return nullptr;
}

bool IniFile::has_section(const std::string& section) const { return find(section) != nullptr; }

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
  const Section* s = find(section);
  if (!s) return std::nullopt;
  std::string k = lower(key);
  for (auto& kv : *s)
    if (kv.first == k) return kv.second;
  return std::nullopt;
}

std::string IniFile::get_or(const std::string& section, const std::string& key, const std::string& fallback) const {
  // A key present with an empty value returns that empty value, not the fallback.
  auto v = get(section, key);
  return v ? *v : fallback;
}

std::optional<bool> IniFile::get_bool(const std::string& section, const std::string& key) const {
  auto v = get(section, key);
  if (!v) return std::nullopt;
  std::string l = lower(*v);
  if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
  if (l == "0" || l == "no" || l == "false" || l == "off") return false;
  // An unknown word gives the same result as a missing key.
  return std::nullopt;
}

void IniFile::add_section(const std::string& section) {
  if (!find(section)) sections_.emplace_back(section, Section{});
}

void IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
  add_section(section);
  // Cannot be null, as the section was just added if absent. An existing key keeps its place in
  // the order.
  Section* s = find(section);
  std::string k = lower(key);
  for (auto& kv : *s)
    if (kv.first == k) {
      kv.second = value;
      return;
    }
  s->emplace_back(k, value);
}

void IniFile::remove_section(const std::string& section) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it)
    if (it->first == section) {
      sections_.erase(it);
      // Returns at once because the erase may invalidate the iterator.
      return;
    }
}

std::string IniFile::to_string() const {
  std::string out;
  for (auto& [name, sec] : sections_) {
    out += "[" + name + "]\n";
    // Line breaks inside a value are followed by a tab, so the parser reads those lines back as
    // continuations.
    for (auto& [k, v] : sec) out += k + " = " + replace_all(v, "\n", "\n\t") + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace text
