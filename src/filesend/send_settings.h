// send_file.ini in the program's config folder: the send-file window's six number fields, the
// destination on the student machines and the two name options, as the texts the window shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace filesend {

inline constexpr const char* kSendSettingsSection = "SendFileSettings";

struct SendFileSettings {
  std::string student_id_from = "0", student_id_to = "0", seat_id_from = "0", seat_id_to = "0";
  std::string special_char_from = "0", special_char_to = "0";
  std::string destination_path;
  bool remove_student_id = false, remove_special_chars = false;
};

// The file's text: the section line, one "key = value" line per field, an empty line; CR LF.
std::string send_settings_text(const SendFileSettings& s);
// The settings in a file's text (missing keys take the defaults above); nothing when there is
// no section "SendFileSettings". Throws text::IniError on text that is no INI file.
std::optional<SendFileSettings> parse_send_settings(const std::string& text);

std::filesystem::path send_settings_path(const std::filesystem::path& program_folder);

}  // namespace filesend
