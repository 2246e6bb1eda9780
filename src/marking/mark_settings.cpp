/*
 * Converts the marking settings between key and value pairs and the text of an ini file, without
 * touching the disk or the widgets. The caller hands settings_file_text a full list to write, and
 * gets from read_settings_section just the known keys that were found, to be picked out with
 * value_of.
 */
#include "marking/mark_settings.h"

#include <stdexcept>

#include "text/ini.h"
#include "text/pytext.h"

namespace marking {

const std::vector<std::string>& left_settings_keys() {
  static const std::vector<std::string> keys = {"char_from", "char_to", "logic", "text",
                                                "seat_from", "seat_to", "missing_homework"};
  return keys;
}

const std::vector<std::string>& right_settings_keys() {
  static const std::vector<std::string> keys = {"char_start", "char_end", "logic", "text", "seat_from"};
  return keys;
}

std::string settings_file_text(const std::string& section, const SettingValues& values) {
  text::IniFile ini;
  ini.add_section(section);
  for (const auto& [key, value] : values) ini.set(section, key, value);
  // The files have always had Windows line ends.
  return text::replace_all(ini.to_string(), "\n", "\r\n");
}

std::optional<SettingValues> read_settings_section(const std::string& file_text, const std::string& section,
                                                   const std::vector<std::string>& keys) {
  // Checked before parsing, so text in another encoding is refused instead of reaching the window
  // as garbled values.
  if (!text::utf8_valid(file_text)) throw std::runtime_error("设置文件不是有效的 UTF-8 文本");
  const text::IniFile ini = text::IniFile::parse(file_text);
  if (!ini.has_section(section)) return std::nullopt;
  SettingValues out;
  // Absent keys are skipped, so the result may be shorter than `keys` and has to be searched by
  // key, not by position.
  for (const auto& key : keys)
    if (auto v = ini.get(section, key)) out.emplace_back(key, *v);
  return out;
}

bool missing_homework_on(const std::optional<std::string>& stored) {
  if (!stored) return true;
  const std::string v = text::lower(text::strip(*stored));
  return v == "1" || v == "true" || v == "yes" || v == "y" || v == "t";
}

std::optional<std::string> value_of(const SettingValues& values, const std::string& key) {
  // The first pair wins if a key occurs twice.
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return std::nullopt;
}

}  // namespace marking
