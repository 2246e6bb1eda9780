#include "homework/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "homework/sender_index.h"
#include "homework/stored_names.h"
#include "homework/upload_wire.h"
#include "platform/files.h"
#include "shell/print.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace homework {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 4096;

void log(const std::string& line) { shell::print("[教师端调试] " + line); }

// A read or write that waited longer than the connection's limit.
struct Timeout {};
// The submission held the queue past its bound while another one waited; `bound` says which.
struct HeldTooLong {
  std::string bound;
};
// The connection broke (or a reply could not be written for another reason).
struct ConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An item header or the folder line longer than the limit.
struct LineTooLong {};

using Clock = UploadPace::Clock;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds as the log writes them: whole ones bare, others with one decimal.
std::string seconds_text(double s) {
  const double tenths = std::round(s * 10);
  if (static_cast<long long>(tenths) % 10 == 0) return std::to_string(static_cast<long long>(tenths / 10));
  return text::format_float(tenths / 10);
}

// An amount of bytes as the log writes it: in whole MiB or KiB where it is one.
std::string amount_text(std::int64_t n) {
  if (n > 0 && n % (1024 * 1024) == 0) return std::to_string(n / (1024 * 1024)) + " MiB";
  if (n > 0 && n % 1024 == 0) return std::to_string(n / 1024) + " KiB";
  return std::to_string(n) + " 字节";
}

// The connection as the exchange reads it: pieces of at most 4096 bytes, lines up to their
// line feed (what came after one is kept for the next read). Every read and write waits at
// most the connection's limit, never past the moment the submission's pace runs out, and,
// while another submission waits, never past the end of this one's turn nor past the moment
// its received bytes fall short of the flow it must keep; a wait also ends when another
// submission arrives.
class Wire {
 public:
  Wire(net::Socket& s, const UploadHooks& hooks)
      : s_(s),
        t_(hooks.io_timeout_s),
        pace_(std::chrono::duration_cast<Clock::duration>(hooks.pace_window), hooks.pace_min_bytes, Clock::now()),
        turn_(hooks.turn),
        go_(Clock::now()),
        flow_(std::chrono::duration_cast<Clock::duration>(hooks.hold_flow_window), hooks.hold_flow_min_bytes, go_),
        flow_window_(hooks.hold_flow_window.count()),
        flow_min_(hooks.hold_flow_min_bytes),
        hold_base_(hooks.hold_base.count()),
        hold_rate_(hooks.hold_bytes_per_s),
        header_after_go_(hooks.header_after_go.count()) {}

  // True when the last wait was bounded by the pace rather than by the connection's limit.
  bool too_slow() const { return too_slow_; }
  // The upload header has come; `bytes` more of the submission have been announced.
  void header_received() { header_received_ = true; }
  void declared(std::int64_t bytes) { declared_ += bytes; }

  // One read of at most `max` bytes; 0 at the end of the stream.
  std::size_t read_into(char* buf, std::size_t max) {
    if (!pending_.empty()) {
      const std::size_t n = std::min(max, pending_.size());
      pending_.copy(buf, n);
      pending_.erase(0, n);
      return n;
    }
    return receive(buf, max);
  }
  std::string read(std::size_t max) {
    std::string out(max, '\0');
    out.resize(read_into(out.data(), max));
    return out;
  }

  // The bytes up to the next line feed (without it), or all that came before the end of the
  // stream; nothing when the stream ended before any byte.
  std::optional<std::string> read_line() {
    std::size_t scanned = 0;
    while (true) {
      const auto lf = pending_.find('\n', scanned);
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      if (pending_.size() > kMaxLineBytes) throw LineTooLong{};
      scanned = pending_.size();
      char buf[kPiece];
      const std::size_t got = receive(buf, sizeof buf);
      if (got == 0) {
        if (pending_.empty()) return std::nullopt;
        return std::exchange(pending_, std::string());
      }
      pending_.append(buf, got);
    }
  }

  // A reply is never cut by the end of the turn: what was received is answered ("SUCCESS"
  // after the last byte above all); the next read ends the turn.
  void reply(std::string_view text) {
    const auto limit = io_deadline();
    net::IoError e = s_.send_all(text, wait_s(limit, false));
    if (e.status == net::Status::Timeout) throw Timeout{};
    if (e) throw ConnectionError(e.message);
    pace_.moved(static_cast<std::int64_t>(text.size()), Clock::now());
  }
  void reply_quietly(std::string_view text) { s_.send_all(text, t_); }

 private:
  Clock::time_point io_deadline() const {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t_));
  }

  // One read from the socket itself: at most `max` bytes, 0 at the end of the stream.
  std::size_t receive(char* buf, std::size_t max) {
    const auto limit = io_deadline();
    const int wake = turn_ ? turn_->wake_fd() : -1;
    while (true) {
      const double w = wait_s(limit);
      std::size_t got = 0;
      net::IoError e;
      if (wake >= 0) {
        // What is there is taken at once; otherwise the wait also ends when someone arrives.
        e = s_.recv_into(buf, max, got, 0);
        if (e.status == net::Status::Timeout) {
          bool woken = false;
          net::IoError we = s_.wait_readable(w, wake, &woken);
          if (woken) turn_->clear_wake();
          if (we.status == net::Status::Error) throw ConnectionError(we.message);
          continue;
        }
      } else {
        e = s_.recv_into(buf, max, got, w);
      }
      if (!e) {
        const auto now = Clock::now();
        pace_.moved(static_cast<std::int64_t>(got), now);
        flow_.moved(static_cast<std::int64_t>(got), now);
        return got;
      }
      if (e.status == net::Status::Closed && e.code == 0) return 0;
      if (e.status == net::Status::Timeout) continue;  // the next look says what ran out
      throw ConnectionError(e.message);
    }
  }

  // How long the next wait may last, at most until `limit`. Throws Timeout when the limit or
  // the pace has run out, and, for a read, HeldTooLong when another submission waits and this
  // one's turn is over or its flow has fallen short.
  double wait_s(Clock::time_point limit, bool reading = true) {
    const auto now = Clock::now();
    const double pace_left = seconds_of(pace_.deadline() - now);
    const double io_left = seconds_of(limit - now);
    too_slow_ = pace_left < io_left;
    double w = std::min(pace_left, io_left);
    if (reading && turn_ && turn_->others_waiting()) {
      const double turn_left = turn_end() - seconds_of(now - go_);
      if (turn_left <= 0) throw HeldTooLong{bound_text()};
      const double flow_left = seconds_of(flow_.deadline() - now);
      if (flow_left <= 0) throw HeldTooLong{seconds_text(flow_window_) + " 秒内不足 " + amount_text(flow_min_)};
      w = std::min({w, turn_left, flow_left});
    }
    if (w <= 0) throw Timeout{};
    return w;
  }

  // Seconds after "GO" at which the turn ends while others wait.
  double turn_end() const {
    const double held = std::min(hold_base_ + static_cast<double>(declared_) / hold_rate_, 1e8);
    return header_received_ ? held : std::min(held, header_after_go_);
  }
  std::string bound_text() const {
    if (!header_received_ && header_after_go_ <= hold_base_)
      return "GO 后 " + seconds_text(header_after_go_) + " 秒未收到文件信息";
    return "限时 " + seconds_text(turn_end()) + " 秒";
  }

  net::Socket& s_;
  double t_;
  UploadPace pace_;
  const QueueTurn* turn_;
  Clock::time_point go_;
  UploadPace flow_;  // of the bytes received only
  double flow_window_;
  std::int64_t flow_min_;
  double hold_base_, hold_rate_, header_after_go_;
  bool header_received_ = false;
  std::int64_t declared_ = 0;
  bool too_slow_ = false;
  std::string pending_;
};

// A file on its way: written into a temporary sibling of the target, which takes the target's
// name only when commit() is called; otherwise it goes.
class IncomingFile {
 public:
  explicit IncomingFile(const fs::path& target) : target_(target) {
    std::error_code ec;
    fd_ = platform::open_temp_sibling(target, tmp_, &ec);
    if (fd_ < 0) throw std::system_error(ec, "cannot create a file beside " + target.string());
    ::fchmod(fd_, 0644);
  }
  ~IncomingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tmp_.c_str());
  }
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  void write(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot write " + target_.string());
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void commit(bool sync) {
    if (sync && ::fdatasync(fd_) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot write " + target_.string());
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + target_.string());
    if (::rename(tmp_.c_str(), target_.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot store " + target_.string());
    committed_ = true;
  }

 private:
  fs::path target_, tmp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Reads exactly `size` bytes (fewer when the stream ends) into the file, piece by piece.
// `progress` sees the count after each piece.
template <class Progress>
std::int64_t receive_bytes(Wire& wire, IncomingFile& file, std::int64_t size, Progress progress) {
  char buf[kPiece];
  std::int64_t received = 0;
  while (received < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, size - received));
    const std::size_t got = wire.read_into(buf, want);
    if (got == 0) break;
    file.write(buf, got);
    received += static_cast<std::int64_t>(got);
    progress(received);
  }
  return received;
}

std::string value_text(const text::Json& v) { return v.is_string() ? v.get<std::string>() : text::json_dumps(v); }

// A text member of the header: missing gives the empty text; any other kind of value is no
// header the student program writes.
std::string text_member(const text::Json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is no text");
  return it->get<std::string>();
}

// The announced size of a single file: a whole number from 0 to the largest upload.
std::int64_t file_size(const text::Json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxUploadSize))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= kMaxUploadSize)
    return v.get<std::int64_t>();
  throw std::runtime_error("\"size\" is no file size: " + text::json_dumps(v));
}

class Upload {
 public:
  Upload(net::Socket& s, const std::string& initial, const UploadHooks& hooks)
      : wire_(s, hooks), initial_(initial), hooks_(hooks) {}

  void run() {
    try {
      steps();
    } catch (const HeldTooLong& h) {
      log_held(h);
      wire_.reply_quietly("ERROR:连接超时，请重新提交");
    } catch (const Timeout&) {
      if (wire_.too_slow()) log_too_slow();
      log("作业提交连接超时，已跳过当前任务并继续处理后续队列");
      wire_.reply_quietly("ERROR:连接超时，请重新提交");
    } catch (const ConnectionError& e) {
      log(std::string("网络错误: ") + e.what());
    } catch (const std::system_error& e) {
      // The submission could not be stored (a name too long, a folder that cannot be made or
      // written, a full disk): the student machine is told, the log says why.
      failed(std::string("作业保存失败: ") + e.what());
    } catch (const std::exception& e) {
      failed(std::string("处理作业提交时发生错误: ") + e.what());
    }
  }

 private:
  void failed(const std::string& line) {
    log(line);
    try {
      wire_.reply("ERROR:处理作业提交时发生错误");
    } catch (...) {
      throw std::runtime_error("cannot answer the student machine after: " + line);
    }
  }

  void steps() {
    auto settings = hooks_.settings ? hooks_.settings() : std::nullopt;
    if (!settings) {
      log("未找到作业提交设置");
      wire_.reply("ERROR:未找到作业提交设置");
      return;
    }
    s_ = *settings;
    who_.client_ip = peer_ip_;
    log("客户端IP: " + who_.client_ip);
    who_.student_name = student_name_from_info(hooks_.student_info_by_ip(who_.client_ip), &who_.in_roster);
    log("学生姓名: " + who_.student_name);

    // The header.
    UploadHeaderReader header;
    if (!initial_.empty()) header.feed(initial_);
    else first_read(header);
    while (header.state() == UploadHeaderReader::State::NeedMore) first_read(header);
    wire_.header_received();
    log("接收到的原始数据: " + header.text());
    if (header.state() == UploadHeaderReader::State::NotUtf8)
      throw std::runtime_error("'utf-8' codec can't decode the upload header");
    wire_.reply("READY");
    log("发送READY消息");
    if (header.state() == UploadHeaderReader::State::NoSeparator) {
      log("数据格式错误，没有找到分隔符");
      wire_.reply("ERROR:数据格式错误");
      return;
    }
    log("数据长度: " + header.length_field() + ", JSON数据: " + header.json_text());
    if (header.state() == UploadHeaderReader::State::BadJson) {
      log("JSON解析错误: " + header.json_error());
      wire_.reply("ERROR:JSON解析错误");
      return;
    }
    const text::Json& info = header.json();
    if (!info.is_object()) throw std::runtime_error("the upload header is no JSON object");
    const std::string type = text_member(info, "type");
    const std::string name = text_member(info, "name");
    const text::Json size_value = info.contains("size") ? info.at("size") : text::Json(0);
    log("文件类型: " + type + ", 文件名称: " + name + ", 文件大小: " + value_text(size_value) + " 字节");

    // The size limit.
    std::int64_t size = 0;
    if (s_.size_limit_enabled && s_.size_limit <= 0) {
      log("错误：文件大小限制为0MB，拒绝接收");
      wire_.reply("ERROR:文件大小限制为0MB，不能发送文件或文件夹");
      return;
    }
    if (type == "file") {
      size = file_size(size_value);
      wire_.declared(size);
    }
    if (s_.size_limit_enabled) {
      const double limit_bytes = s_.size_limit * 1024 * 1024;
      if (type == "file" && static_cast<double>(size) > limit_bytes) {
        log("错误：单个文件大小超过限制 " + limit_text(s_.size_limit) + " MB");
        wire_.reply("ERROR:文件大小超过限制 " + limit_text(s_.size_limit) + " MB");
        return;
      }
    }

    // Where it goes.
    log("存储路径: " + s_.storage_path);
    if (s_.storage_path.empty())
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "未设置作业存储目录");
    fs::create_directories(fs::path(s_.storage_path));
    // Students name what is stored here: the console's own temporaries carry a ":", which no
    // stored name holds, and only they are ever swept.
    platform::keep_foreign_names(fs::path(s_.storage_path));
    log("存储目录创建成功");
    if (auto seat = hooks_.seat_by_ip(who_.client_ip); seat && !seat->empty()) who_.seat_number = *seat;
    const std::string stamp = hooks_.time_stamp ? hooks_.time_stamp() : name_time_stamp();
    fs::path target;
    std::optional<std::string> sent_name_refused;
    if (type == "folder") {
      const std::string folder = stored_base_name(s_, who_, stamp);
      target = fs::path(s_.storage_path) / folder;
      log("文件夹重命名为: " + folder);
    } else if (s_.force_rename) {
      const std::string file = stored_base_name(s_, who_, stamp) + (type == "file" ? sent_extension(name) : "");
      target = fs::path(s_.storage_path) / file;
      log("文件使用强制重命名: " + file);
      renamed_file_ = file;
    } else {
      auto stored = stored_sent_name(name);
      log("使用原始名称: " + (stored ? (fs::path(s_.storage_path) / *stored).string() : name));
      if (!stored) {
        sent_name_refused = name;
      } else if (type == "file") {
        // A name another machine (or nobody known) stored stays theirs.
        senders_.emplace(fs::path(s_.storage_path));
        bool aside = false;
        target = senders_->place(*stored, who_.client_ip, &aside);
        if (aside) log("同名文件已存在，另存到: " + target.string());
        else sent_file_ = *stored;
      }
    }

    if (type == "file") {
      if (sent_name_refused) {
        wire_.reply("ERROR:数据格式错误");
        return;
      }
      single_file(target, size);
    } else if (type == "folder") {
      folder(target);
    } else {
      log("未知的文件类型: " + type);
      wire_.reply("ERROR:未知的文件类型");
    }
  }

  // One read of the header (the end of the stream finishes it).
  void first_read(UploadHeaderReader& header) {
    const std::string chunk = wire_.read(kPiece);
    if (chunk.empty()) header.finish();
    else header.feed(chunk);
  }

  void stored() {
    hooks_.mark_submitted(who_.seat_number);
    wire_.reply("SUCCESS");
    if (s_.voice_enabled && hooks_.announce) hooks_.announce(who_.student_name);
  }

  void single_file(const fs::path& target, std::int64_t size) {
    log("开始接收单个文件");
    fs::create_directories(target.parent_path());  // a same-name subfolder
    IncomingFile file(target);
    const std::int64_t received = receive_bytes(wire_, file, size, [&](std::int64_t got) {
      if ((got * 10) % size == 0)
        log("文件接收进度: " + text::format_float(static_cast<double>(got * 100 / size)) + "%");
    });
    log("文件接收完成，实际接收大小: " + std::to_string(received) + " 字节");
    if (received != size) {
      log("文件接收失败：文件大小不匹配，预期 " + std::to_string(size) + " 字节，实际接收 " + std::to_string(received) +
          " 字节");
      wire_.reply("ERROR");
      return;  // the temporary goes; an earlier submission under this name stays
    }
    file.commit(hooks_.sync_files);
    log("文件接收成功: " + target.string());
    note_sender();
    stored();
  }

  // The index learns whose file now stands under its name in the storage folder: the sender's
  // for a sent name, nobody's for a renamed file (which replaced whatever stood there). An
  // index that could not be read is written afresh by every kind of upload.
  void note_sender() {
    std::optional<std::string> name = sent_file_ ? sent_file_ : renamed_file_;
    if (!senders_) senders_.emplace(fs::path(s_.storage_path));
    std::string err;
    const bool ok = name ? senders_->record(*name, sent_file_ ? std::optional<std::string>(who_.client_ip) : std::nullopt, &err)
                         : senders_->rewrite_if_unreadable(&err);
    if (!ok) log("同名记录写入失败: " + err);
  }

  void folder(const fs::path& folder_path) {
    try {
      folder_items(folder_path);
    } catch (const HeldTooLong& h) {
      log_held(h);
      wire_.reply_quietly("ERROR");
    } catch (const Timeout&) {
      if (wire_.too_slow()) log_too_slow();
      folder_failed("timed out");
    } catch (const LineTooLong&) {
      log("头部格式错误: (超长)");
      wire_.reply_quietly("ERROR:头部格式错误");
    } catch (const std::exception& e) {
      folder_failed(e.what());
    }
  }

  void log_held(const HeldTooLong& h) { log("作业提交占用过久，已结束以便其他学生提交: " + peer_ip_ + "（" + h.bound + "）"); }

  void log_too_slow() {
    log("作业提交过慢：" + text::format_float(hooks_.pace_window.count()) + " 秒内不足 " +
        std::to_string(hooks_.pace_min_bytes) + " 字节");
  }

  void folder_failed(const std::string& why) {
    log("文件夹接收失败: " + why);
    wire_.reply_quietly("ERROR");
  }

  void folder_items(const fs::path& folder_path) {
    log("开始接收文件夹内容");
    std::optional<std::string> line;
    try {
      line = wire_.read_line();
    } catch (const LineTooLong&) {
      line = std::string(kMaxLineBytes + 1, ' ');  // no JSON
    }
    text::Json folder_info;
    try {
      const std::string decoded = line ? *line : std::string();
      if (!text::utf8_valid(decoded)) throw std::runtime_error("'utf-8' codec can't decode the folder line");
      folder_info = text::json_parse(text::strip(decoded));
    } catch (const nlohmann::json::exception& e) {
      log(std::string("JSON解析错误: ") + e.what());
      wire_.reply("ERROR:JSON解析错误");
      return;
    }
    if (!folder_info.is_object()) throw std::runtime_error("the folder line is no JSON object");
    log("接收到的文件夹信息: " + text::py_repr(folder_info));
    const text::Json files_total = folder_info.contains("file_count") ? folder_info["file_count"] : text::Json(0);
    const text::Json dirs_total = folder_info.contains("dir_count") ? folder_info["dir_count"] : text::Json(0);
    log("预期接收 " + value_text(files_total) + " 个文件和 " + value_text(dirs_total) + " 个文件夹");
    wire_.reply("READY");
    fs::create_directories(folder_path);
    log("创建目标文件夹: " + folder_path.string());
    int received_files = 0, received_dirs = 0, created_dirs = 0;

    while (true) {
      auto raw = wire_.read_line();
      if (!raw) break;  // the stream ended between items: the folder is complete
      if (!text::utf8_valid(*raw)) throw std::runtime_error("'utf-8' codec can't decode an item header");
      const std::string item = text::strip(*raw);
      const ItemHeader h = parse_item_header(item);
      if (h.kind == ItemHeader::Kind::Complete) {
        log("收到文件夹传输完成标记");
        break;
      }
      if (h.kind == ItemHeader::Kind::Bad) return bad_item(item);
      if (h.kind == ItemHeader::Kind::Dir) {
        log("接收到文件夹信息: " + h.path);
        auto parts = safe_relative_path(h.path);
        if (!parts) return bad_item(item);
        const fs::path dir = joined(folder_path, *parts);
        fs::create_directories(dir);
        ++created_dirs;
        wire_.reply("READY");
        wire_.reply("DIR_CREATED");
        ++received_dirs;
        log("文件夹创建完成: " + dir.string() + " (" + std::to_string(received_dirs) + "/" + value_text(dirs_total) + ")");
        continue;
      }
      // A file.
      log("准备接收文件: " + h.path + " (" + text::strip(h.size_text) + " 字节)");
      if (!h.size) throw std::runtime_error("invalid literal for int() with base 10: '" + h.size_text + "'");
      const std::int64_t size = *h.size;
      if (s_.size_limit_enabled && static_cast<double>(size) > s_.size_limit * 1024 * 1024) {
        const std::string what = "文件夹中的文件 " + h.path + " 大小超过限制 " + limit_text(s_.size_limit) + " MB";
        log("错误：" + what);
        wire_.reply("ERROR:" + what);
        return;
      }
      auto parts = safe_relative_path(h.path);
      if (!parts || parts->empty()) return bad_item(item);
      wire_.declared(size);
      const fs::path path = joined(folder_path, *parts);
      fs::create_directories(path.parent_path());
      wire_.reply("READY");
      IncomingFile file(path);
      const std::int64_t received = receive_bytes(wire_, file, size, [](std::int64_t) {});
      log("文件接收完成: " + h.path + " (" + std::to_string(received) + "/" + std::to_string(size) + " 字节)");
      if (received != size) {
        // The stream ended inside the file: the folder is not complete.
        folder_failed("文件 " + h.path + " 不完整");
        return;
      }
      file.commit(hooks_.sync_files);
      ++received_files;
      wire_.reply("FILE_RECEIVED");
    }
    log("文件夹接收完成，共接收 " + std::to_string(received_files) + "/" + value_text(files_total) + " 个文件和 " +
        std::to_string(received_dirs) + "/" + value_text(dirs_total) + " 个文件夹");
    log("成功创建 " + std::to_string(created_dirs) + " 个目录");
    log("发送文件夹接收完成确认 (SUCCESS)");
    note_sender();
    stored();
    log("成功确认发送完成");
  }

  void bad_item(const std::string& item) {
    log("头部格式错误: " + item);
    wire_.reply("ERROR:头部格式错误");
  }

  static fs::path joined(const fs::path& base, const std::vector<std::string>& parts) {
    fs::path p = base;
    for (const auto& part : parts) p /= part;
    return p;
  }

 public:
  std::string peer_ip_;

 private:
  Wire wire_;
  const std::string& initial_;
  const UploadHooks& hooks_;
  HomeworkSettingsRecord s_;
  Submitter who_;
  std::optional<SenderIndex> senders_;
  std::optional<std::string> sent_file_, renamed_file_;  // the stored name in the storage folder itself
};

}  // namespace

UploadPace::UploadPace(Clock::duration window, std::int64_t min_bytes, Clock::time_point start)
    : window_(window), min_(min_bytes) {
  recent_.push_back({start, 0});
}

void UploadPace::moved(std::int64_t n, Clock::time_point now) {
  if (n <= 0) return;
  total_ += n;
  recent_.push_back({now, total_});
  // A transfer with at least the minimum moved after it can no longer end a short window.
  while (recent_.front().total <= total_ - min_) recent_.pop_front();
}

UploadPace::Clock::time_point UploadPace::deadline() const {
  // The window that ends `window_` after the oldest transfer still within the last `min_`
  // bytes is the first to hold fewer than `min_` if nothing more moves.
  return recent_.front().at + window_;
}

void handle_homework_submit(net::Socket& conn, const std::string& initial_buffer_utf8, const UploadHooks& hooks) {
  log("开始处理作业提交");
  Upload up(conn, initial_buffer_utf8, hooks);
  up.peer_ip_ = conn.peer_ip();
  try {
    up.run();
  } catch (...) {
    log("作业提交处理完成");
    throw;
  }
  log("作业提交处理完成");
}

}  // namespace homework
