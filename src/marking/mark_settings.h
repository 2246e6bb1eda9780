// The two settings files of the marking window, in the config folder of the program folder:
// mark_left.ini (section MarkLeftSettings, the homework-folder rules) and mark_right.ini
// (section MarkRightSettings, the grade-workbook rules). Each holds one section of
// "key = value" lines ending in CR LF, then an empty line; values are kept as they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marking {

constexpr const char* kLeftSettingsFile = "mark_left.ini";
constexpr const char* kRightSettingsFile = "mark_right.ini";
constexpr const char* kLeftSection = "MarkLeftSettings";
constexpr const char* kRightSection = "MarkRightSettings";

// The keys of each file in their order. mark_right.ini calls its fields by the left file's
// names: char_start is the sheet name, char_end the grade column, seat_from the name column.
const std::vector<std::string>& left_settings_keys();   // char_from char_to logic text seat_from seat_to missing_homework
const std::vector<std::string>& right_settings_keys();  // char_start char_end logic text seat_from

using SettingValues = std::vector<std::pair<std::string, std::string>>;

// The file's bytes for `values` (key, value) in the order given.
std::string settings_file_text(const std::string& section, const SettingValues& values);

// The values of `section` for the listed keys that the text holds, in the order of `keys`;
// nothing when the section is absent. Throws std::runtime_error on text that is no UTF-8 or no
// valid settings file.
std::optional<SettingValues> read_settings_section(const std::string& file_text, const std::string& section,
                                                   const std::vector<std::string>& keys);

// The "缺交作业" switch from its stored text: on for 1, true, yes, y, t (any case, blanks
// around), off for anything else, on when the key is absent.
bool missing_homework_on(const std::optional<std::string>& stored);

// The value of `key` among `values`, if present.
std::optional<std::string> value_of(const SettingValues& values, const std::string& key);

}  // namespace marking
