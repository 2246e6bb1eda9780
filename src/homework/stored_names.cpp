#include "homework/stored_names.h"

#include <ctime>
#include <vector>

#include "homework/upload_wire.h"
#include "shell/paths.h"
#include "text/pytext.h"

namespace homework {

namespace {

// A name part: a safe file name text, control characters included in what is replaced.
std::string part(std::string_view s, std::string_view fallback) {
  return shell::sanitize_path_name(safe_component(s), fallback);
}

// Splits a file name at the dot that begins its extension (npos when it has none).
std::size_t extension_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  // A dot among the leading dots of the name begins no extension (".bashrc", "..x").
  if (name.find_first_not_of('.') > dot) return std::string_view::npos;
  return dot;
}

}  // namespace

std::string student_name_from_info(const std::string& info, bool* found) {
  const auto fields = text::split(info, "|");
  const bool ok = info.find('|') != std::string::npos && fields.size() >= 2;
  if (found) *found = ok;
  return ok ? fields[1] : std::string("未知学生");
}

std::string name_time_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M", &tm);
  return buf;
}

std::string stored_base_name(const HomeworkSettingsRecord& s, const Submitter& who, const std::string& time_stamp) {
  std::vector<std::string> parts;
  const std::string classroom = text::strip(s.classroom_name);
  if (s.classroom_name_enabled && !classroom.empty()) parts.push_back(part(classroom, "J2"));
  if (s.time_enabled) parts.push_back(part(time_stamp, "0000"));
  if (s.ip_enabled) parts.push_back(part(who.client_ip, "0.0.0.0"));
  parts.push_back(part(who.seat_number, "00") + "_" + part(who.student_name, "未知学生"));
  // Machines the roster does not know all go by the same name: their address keeps them apart.
  if (!who.in_roster && !s.ip_enabled) parts.push_back(part(who.client_ip, "0.0.0.0"));
  return text::join(parts, "_");
}

std::string sent_extension(std::string_view sent_name) {
  const std::size_t slash = sent_name.find_last_of("\\/");
  const std::string_view last = slash == std::string_view::npos ? sent_name : sent_name.substr(slash + 1);
  const std::size_t dot = extension_dot(last);
  return dot == std::string_view::npos ? std::string() : safe_component(last.substr(dot));
}

std::optional<std::string> stored_sent_name(std::string_view sent_name) {
  if (sent_name.empty() || sent_name == "." || sent_name == ".." ||
      sent_name.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos)
    return std::nullopt;
  return safe_component(sent_name);
}

}  // namespace homework
