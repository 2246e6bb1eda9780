// The homework submission settings: config/homework_submit.ini under the program folder,
// section HomeworkSubmitSettings with ten keys. Read afresh at every use (each settings
// request of a student machine, each submission); written by the settings window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "text/ini.h"

namespace homework {

constexpr const char* kSettingsFile = "homework_submit.ini";
constexpr const char* kSettingsSection = "HomeworkSubmitSettings";

struct HomeworkSettingsRecord {
  std::string submit_mode = "single_file";
  std::string storage_path;
  bool classroom_name_enabled = false;
  std::string classroom_name = "J2";
  bool time_enabled = false;
  bool ip_enabled = false;
  bool force_rename = true;
  bool size_limit_enabled = false;
  double size_limit = 10.0;  // megabytes of 1024 x 1024 bytes
  bool voice_enabled = false;
};

// program folder / config / homework_submit.ini
std::filesystem::path settings_path(const std::filesystem::path& program_folder);

// The settings, or nothing when there are none: no file, no section, or a value that does not
// read (then "读取作业提交设置失败: " and the reason is printed). Never throws.
std::optional<HomeworkSettingsRecord> get_homework_submit_settings(const std::filesystem::path& program_folder);

// The reply to "GET_HOMEWORK_SETTINGS" without its end mark: the ten fields in order, or
// {"error": "未配置作业提交设置"}.
std::string settings_reply_json(const std::optional<HomeworkSettingsRecord>& settings);
inline std::string homework_settings_reply(const std::filesystem::path& program_folder) {
  return settings_reply_json(get_homework_submit_settings(program_folder));
}

// The file as an INI document, for filling the settings window: nothing when there is no file
// or no section. Throws when the file is no UTF-8 text or no valid INI text.
std::optional<text::IniFile> read_stored_settings(const std::filesystem::path& program_folder);

// A boolean of the section as the reader takes it: the fallback when the key is missing; a
// text other than 1/yes/true/on or 0/no/false/off throws std::runtime_error.
bool settings_bool(const text::IniFile& ini, const char* key, bool fallback);

// What the settings window saves: the ten values, `size_limit` as the text the teacher typed.
struct SavedSettings {
  std::string submit_mode = "single_file";
  std::string storage_path;
  bool classroom_name_enabled = false;
  std::string classroom_name = "J2";
  bool time_enabled = false;
  bool ip_enabled = false;
  bool force_rename = true;
  bool size_limit_enabled = false;
  std::string size_limit = "10";
  bool voice_enabled = false;
};

// The file's bytes: the section, "key = value" per key in order, an empty line, CR LF ends.
std::string settings_file_text(const SavedSettings& s);

// Writes the file through a temporary sibling (the config folder is made when missing).
// Throws std::system_error on failure; the old file is then unchanged.
void save_homework_submit_settings(const std::filesystem::path& program_folder, const SavedSettings& s);

// A size text the window accepts and shows: a decimal number greater than 0.
bool valid_size_text(const std::string& s);

// Why a storage folder cannot take submissions, or nothing when it can: it must be chosen,
// exist as a folder and be writable.
std::optional<std::string> storage_folder_problem(const std::string& path);

}  // namespace homework
