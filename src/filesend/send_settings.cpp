#include "filesend/send_settings.h"

#include "text/ini.h"
#include "text/pytext.h"

namespace filesend {

std::string send_settings_text(const SendFileSettings& s) {
  std::string out = std::string("[") + kSendSettingsSection + "]\r\n";
  auto line = [&out](const char* key, const std::string& value) { out += std::string(key) + " = " + value + "\r\n"; };
  line("student_id_from", s.student_id_from);
  line("student_id_to", s.student_id_to);
  line("seat_id_from", s.seat_id_from);
  line("seat_id_to", s.seat_id_to);
  line("special_char_from", s.special_char_from);
  line("special_char_to", s.special_char_to);
  line("destination_path", s.destination_path);
  line("remove_student_id", s.remove_student_id ? "True" : "False");
  line("remove_special_chars", s.remove_special_chars ? "True" : "False");
  out += "\r\n";
  return out;
}

std::optional<SendFileSettings> parse_send_settings(const std::string& data) {
  if (!text::utf8_valid(data)) throw text::IniError("send_file.ini is not UTF-8 text");
  text::IniFile ini = text::IniFile::parse(data);
  const std::string sec = kSendSettingsSection;
  if (!ini.has_section(sec)) return std::nullopt;
  SendFileSettings s;
  s.student_id_from = ini.get_or(sec, "student_id_from", "0");
  s.student_id_to = ini.get_or(sec, "student_id_to", "0");
  s.seat_id_from = ini.get_or(sec, "seat_id_from", "0");
  s.seat_id_to = ini.get_or(sec, "seat_id_to", "0");
  s.special_char_from = ini.get_or(sec, "special_char_from", "0");
  s.special_char_to = ini.get_or(sec, "special_char_to", "0");
  s.destination_path = ini.get_or(sec, "destination_path", "");
  s.remove_student_id = text::lower(ini.get_or(sec, "remove_student_id", "False")) == "true";
  s.remove_special_chars = text::lower(ini.get_or(sec, "remove_special_chars", "False")) == "true";
  return s;
}

std::filesystem::path send_settings_path(const std::filesystem::path& program_folder) {
  return program_folder / "config" / "send_file.ini";
}

}  // namespace filesend
