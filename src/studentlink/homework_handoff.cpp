#include "studentlink/homework_handoff.h"

#include <chrono>

#include "shell/print.h"
#include "text/ini.h"
#include "text/pytext.h"

namespace studentlink {

std::optional<text::Json> get_homework_submit_settings(const std::filesystem::path& program_folder) {
  const auto path = program_folder / "config" / "homework_submit.ini";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  try {
    const auto ini = text::IniFile::load(path.string());
    const std::string sec = "HomeworkSubmitSettings";
    if (!ini.has_section(sec)) return std::nullopt;
    auto boolean = [&](const char* key, bool dflt) {
      if (!ini.get(sec, key)) return dflt;
      auto b = ini.get_bool(sec, key);
      if (!b) throw std::runtime_error(std::string("Not a boolean: ") + *ini.get(sec, key));
      return *b;
    };
    text::Json s = text::Json::object();
    s["submit_mode"] = ini.get_or(sec, "submit_mode", "single_file");
    s["storage_path"] = ini.get_or(sec, "storage_path", "");
    s["classroom_name_enabled"] = boolean("classroom_name_enabled", false);
    s["classroom_name"] = ini.get_or(sec, "classroom_name", "J2");
    s["time_enabled"] = boolean("time_enabled", false);
    s["ip_enabled"] = boolean("ip_enabled", false);
    s["force_rename"] = boolean("force_rename", true);
    s["size_limit_enabled"] = boolean("size_limit_enabled", false);
    double limit = 10.0;
    if (auto v = ini.get(sec, "size_limit")) {
      auto f = text::parse_float(*v);
      if (!f) throw std::runtime_error("could not convert string to float: '" + *v + "'");
      limit = *f;
    }
    s["size_limit"] = limit;
    s["voice_enabled"] = boolean("voice_enabled", false);
    return s;
  } catch (const std::exception& e) {
    shell::print(std::string("读取作业提交设置失败: ") + e.what());
    return std::nullopt;
  }
}

std::string homework_settings_reply(const std::filesystem::path& program_folder) {
  auto s = get_homework_submit_settings(program_folder);
  if (!s || s->empty()) {
    text::Json err = text::Json::object();
    err["error"] = "未配置作业提交设置";
    return text::json_dumps(err, {.ensure_ascii = false});
  }
  return text::json_dumps(*s, {.ensure_ascii = false});
}

void answer_unserved_homework_submit(net::Socket conn, const std::string& initial_data, double timeout_s) {
  // Place 0, then "GO" at once: the student's upload header (sent with the request or after
  // the "GO") gets the service's failure reply, and the rest of what it sends is drained.
  net::IoError e = conn.send_all("WAIT:0\n", timeout_s);
  if (e) {
    shell::print("[教师端调试] 发送排队信息失败: " + e.message);
    conn.close();
    return;
  }
  conn.send_all("GO\n", timeout_s);
  if (initial_data.find(':') == std::string::npos) {
    std::string chunk;
    conn.recv_some(chunk, 65536, timeout_s);
  }
  conn.send_all("ERROR:处理作业提交时发生错误", timeout_s);
  conn.shutdown_write();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(timeout_s));
  std::string chunk;
  while (std::chrono::steady_clock::now() < end) {
    if (conn.recv_some(chunk, 65536, 0.2) && chunk.empty()) {
      // Closed by the student, or nothing more within the pause.
      break;
    }
  }
  conn.close();
}

}  // namespace studentlink
