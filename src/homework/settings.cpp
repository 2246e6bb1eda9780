#include "homework/settings.h"

#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "shell/print.h"
#include "text/ini.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace homework {

namespace fs = std::filesystem;

bool settings_bool(const text::IniFile& ini, const char* key, bool fallback) {
  auto v = ini.get(kSettingsSection, key);
  if (!v) return fallback;
  auto b = ini.get_bool(kSettingsSection, key);
  if (!b) throw std::runtime_error("Not a boolean: " + *v);
  return *b;
}

fs::path settings_path(const fs::path& program_folder) { return program_folder / "config" / kSettingsFile; }

std::optional<HomeworkSettingsRecord> get_homework_submit_settings(const fs::path& program_folder) {
  try {
    auto ini = read_stored_settings(program_folder);
    if (!ini) return std::nullopt;
    const std::string sec = kSettingsSection;
    auto boolean = [&](const char* key, bool fallback) { return settings_bool(*ini, key, fallback); };
    HomeworkSettingsRecord r;
    r.submit_mode = ini->get_or(sec, "submit_mode", r.submit_mode);
    r.storage_path = ini->get_or(sec, "storage_path", r.storage_path);
    r.classroom_name_enabled = boolean("classroom_name_enabled", r.classroom_name_enabled);
    r.classroom_name = ini->get_or(sec, "classroom_name", r.classroom_name);
    r.time_enabled = boolean("time_enabled", r.time_enabled);
    r.ip_enabled = boolean("ip_enabled", r.ip_enabled);
    r.force_rename = boolean("force_rename", r.force_rename);
    r.size_limit_enabled = boolean("size_limit_enabled", r.size_limit_enabled);
    if (auto v = ini->get(sec, "size_limit")) {
      auto f = text::parse_float(*v);
      if (!f) throw std::runtime_error("could not convert string to float: '" + *v + "'");
      r.size_limit = *f;
    }
    r.voice_enabled = boolean("voice_enabled", r.voice_enabled);
    return r;
  } catch (const std::exception& e) {
    shell::print(std::string("读取作业提交设置失败: ") + e.what());
    return std::nullopt;
  }
}

std::string settings_reply_json(const std::optional<HomeworkSettingsRecord>& s) {
  text::Json j = text::Json::object();
  if (!s) {
    j["error"] = "未配置作业提交设置";
  } else {
    j["submit_mode"] = s->submit_mode;
    j["storage_path"] = s->storage_path;
    j["classroom_name_enabled"] = s->classroom_name_enabled;
    j["classroom_name"] = s->classroom_name;
    j["time_enabled"] = s->time_enabled;
    j["ip_enabled"] = s->ip_enabled;
    j["force_rename"] = s->force_rename;
    j["size_limit_enabled"] = s->size_limit_enabled;
    j["size_limit"] = s->size_limit;
    j["voice_enabled"] = s->voice_enabled;
  }
  return text::json_dumps(j, {.ensure_ascii = false});
}

std::optional<text::IniFile> read_stored_settings(const fs::path& program_folder) {
  const fs::path path = settings_path(program_folder);
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;  // missing or cannot be opened: as if it had no section
  if (!text::utf8_valid(*bytes)) throw std::runtime_error("'utf-8' codec can't decode " + path.string());
  text::IniFile ini = text::IniFile::parse(*bytes);
  if (!ini.has_section(kSettingsSection)) return std::nullopt;
  return ini;
}

std::string settings_file_text(const SavedSettings& s) {
  auto word = [](bool b) { return std::string(b ? "True" : "False"); };
  text::IniFile ini;
  const std::string sec = kSettingsSection;
  ini.add_section(sec);
  ini.set(sec, "submit_mode", s.submit_mode);
  ini.set(sec, "storage_path", s.storage_path);
  ini.set(sec, "classroom_name_enabled", word(s.classroom_name_enabled));
  ini.set(sec, "classroom_name", s.classroom_name);
  ini.set(sec, "time_enabled", word(s.time_enabled));
  ini.set(sec, "ip_enabled", word(s.ip_enabled));
  ini.set(sec, "force_rename", word(s.force_rename));
  ini.set(sec, "size_limit_enabled", word(s.size_limit_enabled));
  ini.set(sec, "size_limit", s.size_limit);
  ini.set(sec, "voice_enabled", word(s.voice_enabled));
  // Windows line ends, as the file has always had them.
  return text::replace_all(ini.to_string(), "\n", "\r\n");
}

void save_homework_submit_settings(const fs::path& program_folder, const SavedSettings& s) {
  const fs::path path = settings_path(program_folder);
  fs::create_directories(path.parent_path());
  std::error_code ec;
  if (!platform::write_file_atomic(path, settings_file_text(s), &ec))
    throw std::system_error(ec, "cannot write " + path.string());
  // From now on students' names are stored there (see the upload).
  if (!s.storage_path.empty()) platform::keep_foreign_names(fs::path(s.storage_path));
}

bool valid_size_text(const std::string& s) {
  auto v = text::parse_float(s);
  return v && *v > 0;
}

std::optional<std::string> storage_folder_problem(const std::string& path) {
  if (path.empty()) return std::string("请先选择存储目录");
  std::error_code ec;
  if (!fs::is_directory(fs::path(path), ec)) return "存储目录不存在：" + path;
  if (::access(path.c_str(), W_OK | X_OK) != 0) return "存储目录不可写：" + path;
  return std::nullopt;
}

}  // namespace homework
