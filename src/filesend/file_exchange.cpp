#include "filesend/file_exchange.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "shell/print.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace filesend {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "[教师端调试] ";

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void note(const SendContext& ctx, const std::string& text, double hold_s) {
  if (!ctx.progress) return;
  if (ctx.progress->show) ctx.progress->show(text);
  if (ctx.progress->hold) ctx.progress->hold(hold_s);
}

void trace(const std::string& what) { std::fprintf(stderr, "Traceback: %s\n", what.c_str()); }

std::string base_name(const fs::path& p) { return p.filename().string(); }

// Raised inside an exchange for the failures that the attempt loop handles.
struct StepError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void write_or_throw(Connection& c, const std::string& data) {
  if (auto e = c.socket.send_all(data, c.timeout_s)) throw StepError(e.message.empty() ? "发送失败" : e.message);
}

// One receive of up to 1024 bytes under the time-out in force, as UTF-8 text. An empty text
// when the receiver closed its side.
enum class ReadOutcome { Text, Timeout, Failed };
struct Reply {
  ReadOutcome outcome = ReadOutcome::Text;
  std::string text;   // the reply, or the failure's text
};
Reply read_reply(Connection& c) {
  std::string got;
  net::IoError e = c.socket.recv_some(got, 1024, c.timeout_s);
  if (e.status == net::Status::Timeout) return {ReadOutcome::Timeout, "timed out"};
  if (e.status == net::Status::Closed) return {ReadOutcome::Text, ""};
  if (e) return {ReadOutcome::Failed, e.message};
  if (!text::utf8_valid(got)) return {ReadOutcome::Failed, "'utf-8' codec can't decode the reply"};
  return {ReadOutcome::Text, got};
}

// The folders entered on the way down a tree (a link back to one of them would never end).
struct Walk {
  std::vector<std::pair<dev_t, ino_t>> open;
  bool enter(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return true;  // the listing will report it
    for (auto& id : open)
      if (id.first == st.st_dev && id.second == st.st_ino) return false;
    open.emplace_back(st.st_dev, st.st_ino);
    return true;
  }
  void leave() { open.pop_back(); }
};

bool subfolder_entries(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                       Connection* conn, Walk& walk);
bool subfolder_content(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                       Connection* conn, Walk& walk);

// An own connection of the folder operations, when the caller gave none.
std::optional<Connection> own_folder_connection(const SendContext& ctx, const std::string& ip) {
  net::IoError err;
  auto s = net::connect_tcp(ip, ctx.port, ctx.timings.folder_s, &err);
  if (!s) {
    shell::print("创建连接失败: " + err.message);
    return std::nullopt;
  }
  Connection c;
  c.socket = std::move(*s);
  c.timeout_s = ctx.timings.folder_s;
  return c;
}

// The caller's connection, or an own one kept in `own` (none when it cannot be opened).
Connection* use_or_open(const SendContext& ctx, const std::string& ip, Connection* conn, std::optional<Connection>& own) {
  if (conn) return conn;
  own = own_folder_connection(ctx, ip);
  return own ? &*own : nullptr;
}

// Sends one entry of a folder: a folder by its own command and content, anything else by the
// file exchange. A folder already open above this one (through a link) is not entered again.
bool send_entry(const SendContext& ctx, const fs::path& path, const std::string& ip, const std::string& files_dest,
                const std::string& folder_dest, Connection* conn, Walk& walk) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    if (!walk.enter(path)) {
      shell::print("跳过循环链接的文件夹: " + path.string());
      return false;
    }
    bool ok = subfolder_content(ctx, path, ip, folder_dest, conn, walk);
    walk.leave();
    return ok;
  }
  return send_individual_file(ctx, path, ip, files_dest, conn);
}

// Every entry of `src` in listing order: files into `dest`, folders as `dest` joined with their
// name. A failed entry makes the result false and the next one follows; a listing that fails
// throws.
bool send_listing(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                  Connection* conn, Walk& walk) {
  bool success = true;
  for (const auto& entry : fs::directory_iterator(src)) {
    const std::string name = entry.path().filename().string();
    if (!send_entry(ctx, entry.path(), ip, dest, student_join(dest, name), conn, walk)) success = false;
  }
  return success;
}

bool subfolder_entries(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                       Connection* conn, Walk& walk) {
  if (is_cancelled(ctx.cancel)) return false;
  std::optional<Connection> own;
  conn = use_or_open(ctx, ip, conn, own);
  if (!conn) return false;
  bool success = true;
  try {
    success = send_listing(ctx, src, ip, dest, conn, walk);
  } catch (const std::exception& e) {
    shell::print(std::string("发送子文件夹内容时出错: ") + e.what());
    success = false;
  }
  return success;
}

bool subfolder_content(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                       Connection* conn, Walk& walk) {
  if (is_cancelled(ctx.cancel)) return false;
  const std::string P = student_folder(dest);
  const std::string parent = student_parent(P);
  std::string src_text = src.string();
  while (src_text.size() > 1 && (src_text.back() == '/' || src_text.back() == '\\')) src_text.pop_back();
  const std::string own_name = fs::path(src_text).filename().string();
  std::optional<Connection> own;
  conn = use_or_open(ctx, ip, conn, own);
  if (!conn) return false;
  bool success = true;
  try {
    write_or_throw(*conn, "SEND_DIRECTORY");
    write_or_throw(*conn, dir_info_json(own_name, parent));
    Reply r = read_reply(*conn);
    if (r.outcome != ReadOutcome::Text) throw StepError(r.text);
    if (r.text == "DIR_CREATED") {
      success = send_listing(ctx, src, ip, P, conn, walk);
    } else {
      shell::print("创建子文件夹 " + base_name(src) + " 失败: " + r.text);
      success = false;
    }
  } catch (const std::exception& e) {
    shell::print("创建子文件夹 " + base_name(src) + " 失败: " + e.what());
    success = false;
  }
  return success;
}

}  // namespace

std::string student_folder(const std::string& dest_path) {
  std::string d = text::replace_all(dest_path, "/", "\\");
  if (d.empty() || d.back() != '\\') d += '\\';
  return d;
}

std::string student_join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + "\\" + name;
}

std::string student_parent(const std::string& path) {
  std::string s = path;
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  std::string drive;
  if (s.size() >= 2 && s[1] == ':') {
    drive = s.substr(0, 2);
    s = s.substr(2);
  }
  const auto sep = s.find_last_of("\\/");
  if (sep == std::string::npos) return drive;
  std::string head = s.substr(0, sep + 1);
  std::string trimmed = head;
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
  return drive + (trimmed.empty() ? head : trimmed);
}

std::string file_info_json(const std::string& file_name, std::uintmax_t file_size, const std::string& dest_path) {
  text::Json j = text::Json::object();
  j["file_name"] = file_name;
  j["file_size"] = static_cast<std::uint64_t>(file_size);
  j["dest_path"] = dest_path;
  return text::json_dumps(j);
}

std::string dir_info_json(const std::string& dir_name, const std::string& dest_path) {
  text::Json j = text::Json::object();
  j["dir_name"] = dir_name;
  j["dest_path"] = dest_path;
  return text::json_dumps(j);
}

bool send_individual_file(const SendContext& ctx, const fs::path& source_file, const std::string& target_ip,
                          const std::string& dest_path, Connection* conn, const std::string& custom_file_name) {
  const std::string T = kTag;
  static std::mutex no_lock;
  static std::set<std::string> no_set;
  std::mutex& lock = ctx.guard ? ctx.guard->lock : no_lock;
  std::set<std::string>& active = ctx.guard ? ctx.guard->active : no_set;
  {
    std::lock_guard<std::mutex> lk(lock);
    if (ctx.guard && active.count(target_ip)) {
      shell::print(T + "正在向 " + target_ip + " 传输文件，跳过重复请求");
      return false;
    }
    if (ctx.guard) active.insert(target_ip);
  }
  struct Release {
    std::mutex& lock;
    std::set<std::string>& active;
    const std::string& ip;
    bool on;
    ~Release() {
      if (!on) return;
      std::lock_guard<std::mutex> lk(lock);
      active.erase(ip);
    }
  } release{lock, active, target_ip, ctx.guard != nullptr};

  if (is_cancelled(ctx.cancel)) {
    shell::print(T + target_ip + ": 传输已取消");
    return false;
  }
  const int max_retries = 3;
  const std::string port = std::to_string(ctx.port);
  std::optional<Connection> own;
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    const std::string n = std::to_string(attempt + 1);
    own.reset();
    Connection* c = conn;
    if (!c) {
      net::IoError err;
      auto s = net::connect_tcp(target_ip, ctx.port, ctx.timings.connect_s, &err);
      if (!s) {
        if (attempt < max_retries - 1) {
          shell::print(T + target_ip + ": 连接失败(尝试 " + n + "/" + std::to_string(max_retries) + "): " + err.message);
          sleep_s(ctx.timings.retry_delay_s);
          continue;
        }
        shell::print(T + target_ip + ": 无法连接到 " + target_ip + ":" + port + ",学生机可能未开机或未运行接收程序");
        note(ctx, "正在发送: " + base_name(source_file) + " 到 " + target_ip + "（未启动学生端）",
             ctx.timings.unreachable_note_s);
        return false;
      }
      own.emplace();
      own->socket = std::move(*s);
      own->timeout_s = ctx.timings.connect_s;
      c = &*own;
    }
    std::string file_name;
    try {
      const std::string dest = student_folder(dest_path);
      write_or_throw(*c, "SEND_FILE");
      const std::uintmax_t file_size = fs::file_size(source_file);
      file_name = custom_file_name.empty() ? base_name(source_file) : custom_file_name;
      write_or_throw(*c, file_info_json(file_name, file_size, dest));

      c->timeout_s = ctx.timings.first_reply_s;
      Reply first = read_reply(*c);
      if (first.outcome == ReadOutcome::Timeout) {
        shell::print(T + target_ip + ": 等待确认超时");
        return false;
      }
      if (first.outcome == ReadOutcome::Failed) {
        shell::print(T + target_ip + ": 等待确认时出错: " + first.text);
        return false;
      }

      std::ifstream in(source_file, std::ios::binary);
      if (!in) {
        shell::print(T + target_ip + ": 发送文件内容时出错: 无法打开文件 " + source_file.string());
        return false;
      }
      std::uintmax_t sent = 0;
      std::string piece;
      while (sent < file_size) {
        if (is_cancelled(ctx.cancel)) {
          shell::print(T + target_ip + ": 传输被取消");
          return false;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(4096, file_size - sent));
        piece.resize(want);
        in.read(piece.data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) {
          if (in.bad()) {
            shell::print(T + target_ip + ": 发送文件内容时出错: 读取文件失败");
            return false;
          }
          break;  // the file became shorter
        }
        piece.resize(got);
        if (auto e = c->socket.send_all(piece, c->timeout_s)) {
          shell::print(T + target_ip + ": 发送文件内容时出错: " + e.message);
          return false;
        }
        sent += got;
        if (ctx.progress && ctx.progress->show) {
          char pct[32];
          std::snprintf(pct, sizeof pct, "%.1f", static_cast<double>(sent) / static_cast<double>(file_size) * 100.0);
          ctx.progress->show("正在发送: " + file_name + " (" + pct + "%)");
        }
      }

      c->timeout_s = ctx.timings.final_reply_s;
      Reply last = read_reply(*c);
      if (last.outcome == ReadOutcome::Timeout) {
        shell::print(T + target_ip + ": 接收确认超时,文件可能已发送: " + file_name);
        return true;
      }
      if (last.outcome == ReadOutcome::Failed) {
        shell::print(T + target_ip + ": 接收确认时出错: " + last.text);
        return false;
      }
      own.reset();
      if (last.text == "FILE_RECEIVED") {
        shell::print(T + target_ip + ": 文件发送成功: " + file_name);
        return true;
      }
      shell::print(T + target_ip + ": 文件发送失败: " + last.text);
      return false;
    } catch (const std::exception& e) {
      shell::print(T + target_ip + ": 发送文件 " + base_name(source_file) + " 失败: " + e.what());
      trace(e.what());
      own.reset();
      if (attempt < max_retries - 1) {
        shell::print(T + target_ip + ": 第 " + n + " 次尝试失败，等待 1 秒后重试...");
        sleep_s(ctx.timings.retry_delay_s);
        continue;
      }
      return false;
    }
  }
  return false;
}

bool send_file_over_network(const SendContext& ctx, const fs::path& source_file, const std::string& target_ip,
                            const std::string& dest_path, const std::string& custom_file_name) {
  if (is_cancelled(ctx.cancel)) return false;
  try {
    return send_individual_file(ctx, source_file, target_ip, dest_path, nullptr, custom_file_name);
  } catch (const std::exception& e) {
    shell::print("发送文件失败 [" + source_file.string() + " -> " + target_ip + "]: " + e.what());
    trace(e.what());
    note(ctx, "发送失败: " + base_name(source_file) + " (" + e.what() + ")", ctx.timings.error_note_s);
    return false;
  }
}

bool send_folder_over_network(const SendContext& ctx, const fs::path& source_folder, const std::string& target_ip,
                              const std::string& dest_path, const NameOptions& options) {
  if (is_cancelled(ctx.cancel)) return false;
  const std::string folder = base_name(source_folder);
  const std::string port = std::to_string(ctx.port);
  bool success = false;
  auto failure_note = [&] {
    note(ctx, "正在发送: " + folder + " 到 " + target_ip + "（未启动学生端）", ctx.timings.unreachable_note_s);
  };
  try {
    const std::string D = student_folder(dest_path);
    net::IoError err;
    auto s = net::connect_tcp(target_ip, ctx.port, ctx.timings.probe_connect_s, &err);
    if (!s) {
      shell::print("无法连接到 " + target_ip + ":" + port + ",学生机可能未开机或未运行接收程序");
      failure_note();
      return false;
    }
    Connection conn;
    conn.socket = std::move(*s);
    conn.timeout_s = ctx.timings.probe_connect_s;
    write_or_throw(conn, "CHECK_STATUS");
    conn.timeout_s = ctx.timings.probe_reply_s;
    Reply probe = read_reply(conn);
    if (probe.outcome != ReadOutcome::Text || probe.text != "READY_TO_RECEIVE") {
      if (probe.outcome == ReadOutcome::Timeout)
        shell::print("学生端未响应状态检查,可能未运行或网络异常");
      else if (probe.outcome == ReadOutcome::Failed)
        shell::print("接收学生端确认时出错: " + probe.text);
      else
        shell::print("学生端未准备好接收文件: " + probe.text);
      conn.socket.close();
      failure_note();
      return false;
    }
    conn.timeout_s = ctx.timings.folder_s;
    write_or_throw(conn, "SEND_DIRECTORY");
    const std::string name = _transform_name_for_send(folder, options);
    write_or_throw(conn, dir_info_json(name, D));
    Reply r = read_reply(conn);
    if (r.outcome != ReadOutcome::Text) throw StepError(r.text);
    if (r.text == "DIR_CREATED") {
      Walk walk;
      walk.enter(source_folder);
      success = subfolder_entries(ctx, source_folder, target_ip, student_join(D, name), &conn, walk);
      shell::print("文件夹 " + folder + (success ? " 发送成功" : " 发送失败"));
    } else {
      shell::print("创建文件夹失败: " + r.text);
    }
  } catch (const std::exception& e) {
    shell::print("发送文件夹 " + folder + " 失败: " + e.what());
  }
  shell::print(std::string("send_folder_over_network 返回: ") + (success ? "True" : "False"));
  return success;
}

bool send_subfolder(const SendContext& ctx, const fs::path& source_subfolder, const std::string& target_ip,
                    const std::string& dest_path, Connection* conn) {
  Walk walk;
  walk.enter(source_subfolder);
  return subfolder_entries(ctx, source_subfolder, target_ip, dest_path, conn, walk);
}

bool send_subfolder_content(const SendContext& ctx, const fs::path& source_subfolder, const std::string& target_ip,
                            const std::string& dest_path, Connection* conn) {
  Walk walk;
  walk.enter(source_subfolder);
  return subfolder_content(ctx, source_subfolder, target_ip, dest_path, conn, walk);
}

}  // namespace filesend
