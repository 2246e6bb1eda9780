#include "filesend/file_exchange.h"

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

// ---- the cancel flag ----

void CancelFlag::set() {
  std::lock_guard<std::mutex> lk(mu_);
  set_ = true;
  for (net::Socket* s : watched_) s->shutdown_both();
}

CancelFlag::Watch& CancelFlag::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    reset();
    flag_ = std::move(o.flag_);
    socket_ = o.socket_;
    o.socket_ = nullptr;
  }
  return *this;
}

void CancelFlag::Watch::reset() {
  if (flag_ && socket_) {
    std::lock_guard<std::mutex> lk(flag_->mu_);
    flag_->watched_.erase(socket_);
  }
  flag_.reset();
  socket_ = nullptr;
}

CancelFlag::Watch CancelFlag::watch(const std::shared_ptr<CancelFlag>& flag, net::Socket& socket) {
  Watch w;
  if (!flag) return w;
  std::lock_guard<std::mutex> lk(flag->mu_);
  if (flag->set_) socket.shutdown_both();
  flag->watched_.insert(&socket);
  w.flag_ = flag;
  w.socket_ = &socket;
  return w;
}

namespace {

constexpr const char* kTag = "[教师端调试] ";
constexpr std::size_t kReplyLimit = 1024;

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
  if (auto e = c.socket.send_all(data, c.timeout_s)) {
    c.broken = true;
    throw StepError(e.message.empty() ? "发送失败" : e.message);
  }
}

// Connects `c` to the file receiver, watched by the send's cancel flag.
bool open_connection(const SendContext& ctx, const std::string& ip, double timeout_s, Connection& c,
                     net::IoError* err) {
  c.close();
  auto s = net::connect_tcp(ip, ctx.port, timeout_s, err, "", stop_when_cancelled(ctx.cancel));
  if (!s) return false;
  c.socket = std::move(*s);
  c.watch = CancelFlag::watch(ctx.cancel, c.socket);
  c.timeout_s = timeout_s;
  c.broken = false;
  return true;
}

// One reply of the receiver, read until it is whole (it may come in several receives) or the
// time-out in force has passed. Outcomes: the expected word, another reply (its text), nothing
// in time, the receiver closed without a word, or a failure (its text).
enum class ReadOutcome { Expected, Other, Timeout, Closed, Failed };
struct Reply {
  ReadOutcome outcome = ReadOutcome::Other;
  std::string text;  // the reply (trimmed), or the failure's text
};
Reply read_reply(Connection& c, std::string_view expected) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(c.timeout_s);
  std::string got;
  auto finish = [&](ReadOutcome o, std::string text) {
    const bool as_asked = o == ReadOutcome::Expected || (o == ReadOutcome::Other && expected.empty());
    if (!as_asked) c.broken = true;
    return Reply{o, std::move(text)};
  };
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    std::string chunk;
    net::IoError e = c.socket.recv_some(chunk, kReplyLimit - got.size(), std::max(0.0, left));
    if (e.status == net::Status::Timeout) {
      if (text::strip(got).empty()) return finish(ReadOutcome::Timeout, "timed out");
      return finish(ReadOutcome::Failed, "回复不完整: " + text::strip(got));
    }
    if (e.status == net::Status::Closed && got.empty()) return finish(ReadOutcome::Closed, "学生端关闭了连接");
    if (e && e.status != net::Status::Closed) return finish(ReadOutcome::Failed, e.message);
    got += chunk;
    const bool closed = e.status == net::Status::Closed;
    ReplyState st = judge_reply(got, expected);
    if (st == ReplyState::Incomplete && (closed || got.size() >= kReplyLimit)) {
      if (text::strip(got).empty()) return finish(ReadOutcome::Closed, "学生端关闭了连接");
      st = ReplyState::Other;
    }
    if (st == ReplyState::Incomplete) continue;
    if (!text::utf8_valid(got)) return finish(ReadOutcome::Failed, "'utf-8' codec can't decode the reply");
    if (st == ReplyState::Expected) return finish(ReadOutcome::Expected, std::string(expected));
    return finish(ReadOutcome::Other, text::strip(got));
  }
}

// Opens a new connection for a folder send whose connection can carry no more commands:
// connect, "CHECK_STATUS", "READY_TO_RECEIVE". False when that fails or has been done too often.
bool reopen(const SendContext& ctx, const std::string& ip, Connection& conn) {
  constexpr int kMaxReopen = 3;
  conn.close();
  conn.broken = true;
  if (is_cancelled(ctx.cancel) || conn.reopened >= kMaxReopen) return false;
  auto give_up = [&](const std::string& why) {
    shell::print(why);
    conn.close();
    conn.broken = true;
    conn.reopened = kMaxReopen;  // the rest of this folder send is not tried again
    return false;
  };
  ++conn.reopened;
  net::IoError err;
  if (!open_connection(ctx, ip, ctx.timings.probe_connect_s, conn, &err))
    return give_up("无法重新连接 " + ip + ": " + err.message);
  try {
    write_or_throw(conn, "CHECK_STATUS");
    conn.timeout_s = ctx.timings.probe_reply_s;
    Reply probe = read_reply(conn, "READY_TO_RECEIVE");
    if (probe.outcome != ReadOutcome::Expected) return give_up("重新连接 " + ip + " 后学生端未准备好接收文件: " + probe.text);
  } catch (const std::exception& e) {
    return give_up("重新连接 " + ip + " 失败: " + std::string(e.what()));
  }
  conn.timeout_s = ctx.timings.folder_s;
  shell::print("已重新连接 " + ip + "，继续发送文件夹");
  return true;
}

bool subfolder_entries(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                       Connection* conn);
bool subfolder_content(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                       Connection* conn);

// An own connection of the folder operations, when the caller gave none.
// The caller's connection, or an own one kept in `own` (none when it cannot be opened).
Connection* use_or_open(const SendContext& ctx, const std::string& ip, Connection* conn, std::optional<Connection>& own) {
  if (conn) return conn;
  own.emplace();
  net::IoError err;
  if (open_connection(ctx, ip, ctx.timings.folder_s, *own, &err)) return &*own;
  shell::print("创建连接失败: " + err.message);
  own.reset();
  return nullptr;
}

void skipped(const SendContext& ctx, const fs::path& path, const std::string& why) {
  shell::print("跳过" + why + ": " + path.string());
  if (ctx.on_skipped) ctx.on_skipped(path, why);
}

// Sends one entry of a folder: a folder by its own command and content, a regular file by the
// file exchange. Links are not followed and special files are not read: both are left out.
bool send_entry(const SendContext& ctx, const fs::directory_entry& entry, const std::string& ip,
                const std::string& files_dest, const std::string& folder_dest, Connection* conn) {
  if (auto why = entry_left_out(entry)) {
    skipped(ctx, entry.path(), *why);
    return true;
  }
  std::error_code ec;
  if (entry.is_directory(ec)) return subfolder_content(ctx, entry.path(), ip, folder_dest, conn);
  return send_individual_file(ctx, entry.path(), ip, files_dest, conn) == SendResult::Confirmed;
}

// Every entry of `src` in listing order: files into `dest`, folders as `dest` joined with their
// name. A failed entry makes the result false; the next one follows on a new connection when
// the failure left this one unusable (and nothing follows when none can be had). A listing that
// fails throws.
bool send_listing(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                  Connection* conn) {
  bool success = true;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (conn->broken && !reopen(ctx, ip, *conn)) return false;
    const std::string name = entry.path().filename().string();
    if (!send_entry(ctx, entry, ip, dest, student_join(dest, name), conn)) success = false;
  }
  return success;
}

bool subfolder_entries(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                       Connection* conn) {
  if (is_cancelled(ctx.cancel)) return false;
  std::optional<Connection> own;
  conn = use_or_open(ctx, ip, conn, own);
  if (!conn) return false;
  bool success = true;
  try {
    success = send_listing(ctx, src, ip, dest, conn);
  } catch (const std::exception& e) {
    shell::print(std::string("发送子文件夹内容时出错: ") + e.what());
    success = false;
  }
  return success;
}

bool subfolder_content(const SendContext& ctx, const fs::path& src, const std::string& ip, const std::string& dest,
                       Connection* conn) {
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
    Reply r = read_reply(*conn, "DIR_CREATED");
    if (r.outcome == ReadOutcome::Expected) {
      success = send_listing(ctx, src, ip, P, conn);
    } else if (r.outcome == ReadOutcome::Other) {
      shell::print("创建子文件夹 " + base_name(src) + " 失败: " + r.text);
      success = false;
    } else {
      throw StepError(r.text);
    }
  } catch (const std::exception& e) {
    shell::print("创建子文件夹 " + base_name(src) + " 失败: " + e.what());
    success = false;
  }
  return success;
}

}  // namespace

std::optional<std::string> entry_left_out(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status st = entry.symlink_status(ec);
  if (ec) return std::nullopt;  // what cannot be looked at fails when it is sent
  if (fs::is_symlink(st)) return "符号链接";
  if (fs::is_directory(st) || fs::is_regular_file(st)) return std::nullopt;
  return "特殊文件";
}

std::string skipped_entry(const std::string& name, const std::string& why) { return name + "（" + why + "）"; }

ReplyState judge_reply(std::string_view bytes, std::string_view expected) {
  const std::string t = text::strip_chars(std::string(bytes), " \t\r\n");
  if (expected.empty()) return t.empty() ? ReplyState::Incomplete : ReplyState::Other;
  if (t == expected) return ReplyState::Expected;
  // Still on its way: nothing yet, or the beginning of the word with nothing after it.
  const std::size_t lead = bytes.find_first_not_of(" \t\r\n");
  if (lead == std::string_view::npos) return ReplyState::Incomplete;
  const std::string_view rest = bytes.substr(lead);
  if (rest.size() < expected.size() && expected.substr(0, rest.size()) == rest) return ReplyState::Incomplete;
  return ReplyState::Other;
}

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

SendResult send_individual_file(const SendContext& ctx, const fs::path& source_file, const std::string& target_ip,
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
      return SendResult::Failed;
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
    return SendResult::Failed;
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
      own.emplace();
      if (!open_connection(ctx, target_ip, ctx.timings.connect_s, *own, &err)) {
        own.reset();
        if (is_cancelled(ctx.cancel)) {
          shell::print(T + target_ip + ": 传输已取消");
          return SendResult::Failed;
        }
        if (attempt < max_retries - 1) {
          shell::print(T + target_ip + ": 连接失败(尝试 " + n + "/" + std::to_string(max_retries) + "): " + err.message);
          sleep_s(ctx.timings.retry_delay_s);
          continue;
        }
        shell::print(T + target_ip + ": 无法连接到 " + target_ip + ":" + port + ",学生机可能未开机或未运行接收程序");
        note(ctx, "正在发送: " + base_name(source_file) + " 到 " + target_ip + "（未启动学生端）",
             ctx.timings.unreachable_note_s);
        return SendResult::Failed;
      }
      c = &*own;
    }
    if (c->broken) return SendResult::Failed;  // a connection that can carry no further command
    std::string file_name;
    bool wrote = false;
    try {
      const std::string dest = student_folder(dest_path);
      // The size is read before anything is written, so that a file that cannot be looked at
      // leaves the connection as it was.
      const std::uintmax_t file_size = fs::file_size(source_file);
      file_name = custom_file_name.empty() ? base_name(source_file) : custom_file_name;
      wrote = true;
      write_or_throw(*c, "SEND_FILE");
      write_or_throw(*c, file_info_json(file_name, file_size, dest));

      c->timeout_s = ctx.timings.first_reply_s;
      Reply first = read_reply(*c, "");
      if (first.outcome == ReadOutcome::Timeout) {
        shell::print(T + target_ip + ": 等待确认超时");
        return SendResult::Failed;
      }
      if (first.outcome == ReadOutcome::Failed || first.outcome == ReadOutcome::Closed) {
        shell::print(T + target_ip + ": 等待确认时出错: " + first.text);
        return SendResult::Failed;
      }

      // An empty file needs no bytes: a receiver may send its final word right behind the first
      // reply, and both come in one receive.
      if (file_size == 0 && first.text.size() > 13 && first.text.ends_with("FILE_RECEIVED")) {
        shell::print(T + target_ip + ": 文件发送成功: " + file_name);
        return SendResult::Confirmed;
      }
      std::ifstream in(source_file, std::ios::binary);
      if (!in) {
        c->broken = true;
        shell::print(T + target_ip + ": 发送文件内容时出错: 无法打开文件 " + source_file.string());
        return SendResult::Failed;
      }
      std::uintmax_t sent = 0;
      std::string piece;
      while (sent < file_size) {
        if (is_cancelled(ctx.cancel)) {
          c->broken = true;
          shell::print(T + target_ip + ": 传输被取消");
          return SendResult::Failed;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(4096, file_size - sent));
        piece.resize(want);
        in.read(piece.data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) {
          // The file became shorter (or unreadable) after its size was announced: the
          // receiver would wait for bytes that never come.
          c->broken = true;
          shell::print(T + target_ip + ": 发送文件内容时出错: " + (in.bad() ? "读取文件失败" : "文件在发送时变短"));
          return SendResult::Failed;
        }
        piece.resize(got);
        if (auto e = c->socket.send_all(piece, c->timeout_s)) {
          c->broken = true;
          shell::print(T + target_ip + ": 发送文件内容时出错: " + (is_cancelled(ctx.cancel) ? "传输被取消" : e.message));
          return SendResult::Failed;
        }
        sent += got;
        if (ctx.progress && ctx.progress->show) {
          char pct[32];
          std::snprintf(pct, sizeof pct, "%.1f", static_cast<double>(sent) / static_cast<double>(file_size) * 100.0);
          ctx.progress->show("正在发送: " + file_name + " (" + pct + "%)");
        }
      }

      c->timeout_s = ctx.timings.final_reply_s;
      Reply last = read_reply(*c, "FILE_RECEIVED");
      if (last.outcome == ReadOutcome::Timeout) {
        shell::print(T + target_ip + ": 接收确认超时,文件可能已发送: " + file_name);
        return SendResult::Unconfirmed;
      }
      if (last.outcome == ReadOutcome::Failed || last.outcome == ReadOutcome::Closed) {
        shell::print(T + target_ip + ": 接收确认时出错: " + last.text);
        return SendResult::Failed;
      }
      own.reset();
      if (last.outcome == ReadOutcome::Expected) {
        shell::print(T + target_ip + ": 文件发送成功: " + file_name);
        return SendResult::Confirmed;
      }
      shell::print(T + target_ip + ": 文件发送失败: " + last.text);
      return SendResult::Failed;
    } catch (const std::exception& e) {
      shell::print(T + target_ip + ": 发送文件 " + base_name(source_file) + " 失败: " + e.what());
      trace(e.what());
      own.reset();
      // A caller's connection that already carried part of this exchange takes no second try.
      if (conn && wrote) {
        conn->broken = true;
        return SendResult::Failed;
      }
      if (attempt < max_retries - 1 && !is_cancelled(ctx.cancel)) {
        shell::print(T + target_ip + ": 第 " + n + " 次尝试失败，等待 1 秒后重试...");
        sleep_s(ctx.timings.retry_delay_s);
        continue;
      }
      return SendResult::Failed;
    }
  }
  return SendResult::Failed;
}

SendResult send_file_over_network(const SendContext& ctx, const fs::path& source_file, const std::string& target_ip,
                                  const std::string& dest_path, const std::string& custom_file_name) {
  if (is_cancelled(ctx.cancel)) return SendResult::Failed;
  try {
    return send_individual_file(ctx, source_file, target_ip, dest_path, nullptr, custom_file_name);
  } catch (const std::exception& e) {
    shell::print("发送文件失败 [" + source_file.string() + " -> " + target_ip + "]: " + e.what());
    trace(e.what());
    note(ctx, "发送失败: " + base_name(source_file) + " (" + e.what() + ")", ctx.timings.error_note_s);
    return SendResult::Failed;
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
    Connection conn;
    if (!open_connection(ctx, target_ip, ctx.timings.probe_connect_s, conn, &err)) {
      shell::print("无法连接到 " + target_ip + ":" + port + ",学生机可能未开机或未运行接收程序");
      failure_note();
      return false;
    }
    write_or_throw(conn, "CHECK_STATUS");
    conn.timeout_s = ctx.timings.probe_reply_s;
    Reply probe = read_reply(conn, "READY_TO_RECEIVE");
    if (probe.outcome != ReadOutcome::Expected) {
      if (probe.outcome == ReadOutcome::Timeout)
        shell::print("学生端未响应状态检查,可能未运行或网络异常");
      else if (probe.outcome == ReadOutcome::Other)
        shell::print("学生端未准备好接收文件: " + probe.text);
      else
        shell::print("接收学生端确认时出错: " + probe.text);
      conn.close();
      failure_note();
      return false;
    }
    conn.timeout_s = ctx.timings.folder_s;
    write_or_throw(conn, "SEND_DIRECTORY");
    std::string name = _transform_name_for_send(folder, options);
    if (name.empty()) name = folder;  // a rewriting that leaves nothing keeps the folder's own name
    write_or_throw(conn, dir_info_json(name, D));
    Reply r = read_reply(conn, "DIR_CREATED");
    if (r.outcome == ReadOutcome::Expected) {
      success = subfolder_entries(ctx, source_folder, target_ip, student_join(D, name), &conn);
      shell::print("文件夹 " + folder + (success ? " 发送成功" : " 发送失败"));
    } else if (r.outcome == ReadOutcome::Other) {
      shell::print("创建文件夹失败: " + r.text);
    } else {
      throw StepError(r.text);
    }
  } catch (const std::exception& e) {
    shell::print("发送文件夹 " + folder + " 失败: " + e.what());
  }
  shell::print(std::string("send_folder_over_network 返回: ") + (success ? "True" : "False"));
  return success;
}

SendResult send_path(const SendContext& ctx, const fs::path& item, const std::string& target_ip,
                     const std::string& dest_path, const NameOptions& options) {
  std::error_code ec;
  if (fs::is_directory(item, ec))
    return send_folder_over_network(ctx, item, target_ip, dest_path, options) ? SendResult::Confirmed : SendResult::Failed;
  return send_file_over_network(ctx, item, target_ip, dest_path, name_for_send(item.filename().string(), options));
}

bool send_subfolder(const SendContext& ctx, const fs::path& source_subfolder, const std::string& target_ip,
                    const std::string& dest_path, Connection* conn) {
  return subfolder_entries(ctx, source_subfolder, target_ip, dest_path, conn);
}

bool send_subfolder_content(const SendContext& ctx, const fs::path& source_subfolder, const std::string& target_ip,
                            const std::string& dest_path, Connection* conn) {
  return subfolder_content(ctx, source_subfolder, target_ip, dest_path, conn);
}

}  // namespace filesend
