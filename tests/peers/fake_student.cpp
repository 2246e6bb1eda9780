#include "peers/fake_student.h"

#include "support/ports.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <turbojpeg.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "filesend/digest.h"

namespace peers {

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

FakeStudent::FakeStudent(std::string ip) : ip_(std::move(ip)) {}

void FakeStudent::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

FakeStudent::~FakeStudent() {
  stop();
  // The accepting threads first: after them no connection thread is added.
  for (auto& t : listeners_) t.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns.swap(threads_);
  }
  for (auto& t : conns) t.join();
}

void FakeStudent::set_command_mode(CommandMode m, std::string reply) {
  std::lock_guard<std::mutex> lk(mu_);
  mode_ = m;
  reply_ = std::move(reply);
}

bool FakeStudent::listen_command(int port) { return listen(Kind::Command, port); }
bool FakeStudent::listen_control(int port) { return listen(Kind::Control, port); }
bool FakeStudent::listen_probe(int port, std::string reply) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    probe_reply_ = std::move(reply);
  }
  return listen(Kind::Probe, port);
}

bool FakeStudent::listen(Kind kind, int port) {
  auto l = net::listen_tcp(ip_, port, 128, true);
  if (!l) return false;
  listeners_.emplace_back([this, kind, listener = std::make_shared<net::Socket>(std::move(*l))] {
    while (!stop_) {
      auto c = net::accept_conn(*listener, 0.1);
      if (!c) continue;
      std::lock_guard<std::mutex> lk2(mu_);
      threads_.emplace_back([this, kind, conn = std::make_shared<net::Socket>(std::move(*c))] { serve(kind, std::move(*conn)); });
    }
  });
  return true;
}

namespace {

// A command is whole once it parses as JSON (when it starts with "{"), or, for a bare word,
// once nothing more comes for a moment; the end of the stream ends it too.
std::string read_command(net::Socket& s, const std::atomic<bool>& stop) {
  std::string buf, chunk;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    const bool json = !buf.empty() && buf[0] == '{';
    net::IoError e = s.recv_some(chunk, 65536, buf.empty() || json ? 0.2 : 0.05);
    if (e.status == net::Status::Timeout) {
      if (!buf.empty() && !json) break;
      continue;
    }
    if (e) break;
    buf += chunk;
    if (buf[0] == '{' && nlohmann::json::accept(buf)) break;
  }
  return buf;
}

std::string read_until_close(net::Socket& s, const std::atomic<bool>& stop) {
  std::string buf, chunk;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    net::IoError e = s.recv_some(chunk, 65536, 0.2);
    if (e.status == net::Status::Timeout) continue;
    if (e) break;
    buf += chunk;
  }
  return buf;
}

}  // namespace

void FakeStudent::serve(Kind kind, net::Socket conn) {
  if (kind == Kind::FileTransfer) {
    serve_files(std::move(conn));
    return;
  }
  if (kind == Kind::Shot) {
    serve_shot(conn);
    return;
  }
  if (kind == Kind::Control) {
    std::string text = read_until_close(conn, stop_);
    std::lock_guard<std::mutex> lk(mu_);
    controls_.push_back({text, std::chrono::steady_clock::now()});
    cv_.notify_all();
    return;
  }
  std::string text = read_command(conn, stop_);
  CommandMode mode;
  std::string reply;
  {
    std::lock_guard<std::mutex> lk(mu_);
    (kind == Kind::Probe ? probes_ : commands_).push_back({text, std::chrono::steady_clock::now()});
    mode = kind == Kind::Probe ? CommandMode::Reply : mode_;
    reply = kind == Kind::Probe ? probe_reply_ : reply_;
    cv_.notify_all();
  }
  if (mode == CommandMode::Reply) {
    conn.send_all(reply, 2);
  } else if (mode == CommandMode::Stall) {
    // Silence until the console closes (15 s at most).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string chunk;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      net::IoError e = conn.recv_some(chunk, 4096, 0.05);
      if (e.status != net::Status::Timeout && (e || chunk.empty())) break;
    }
  }
  conn.shutdown_write();
  conn.drain();
}

bool FakeStudent::listen_file_transfer(int port) { return listen(Kind::FileTransfer, port); }

void FakeStudent::set_file_script(FileScript script) {
  std::lock_guard<std::mutex> lk(mu_);
  file_script_ = std::move(script);
}

std::vector<FakeStudent::FileItem> FakeStudent::file_items() {
  std::lock_guard<std::mutex> lk(mu_);
  return file_items_;
}

bool FakeStudent::wait_file_items(std::size_t n, double timeout_s) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return file_items_.size() >= n; });
}

int FakeStudent::file_connections() {
  std::lock_guard<std::mutex> lk(mu_);
  return file_connections_;
}

namespace {

// The bytes of one connection as the receiver reads them: whatever the console's writes
// were, the reader takes exactly what each step needs.
class Stream {
 public:
  Stream(net::Socket& s, const std::atomic<bool>& stop) : s_(s), stop_(stop) {}
  // Waits until `n` bytes are there; false when the console closed or went quiet for 20 s.
  bool fill(std::size_t n) {
    auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (buf.size() < n) {
      if (stop_ || std::chrono::steady_clock::now() > idle_until) return false;
      std::string chunk;
      net::IoError e = s_.recv_some(chunk, 1 << 20, 0.2);
      if (e.status == net::Status::Timeout) continue;
      if (e) return false;
      buf += chunk;
      idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    }
    return true;
  }
  std::string take(std::size_t n) {
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }
  // One JSON object: read until its braces close.
  bool json(std::string& out) {
    for (std::size_t have = 1;; ++have) {
      if (!fill(have)) return false;
      if (buf[0] != '{') return false;
      int depth = 0;
      bool in_str = false, esc = false;
      for (std::size_t i = 0; i < buf.size(); ++i) {
        char c = buf[i];
        if (in_str) {
          if (esc)
            esc = false;
          else if (c == '\\')
            esc = true;
          else if (c == '"')
            in_str = false;
        } else if (c == '"') {
          in_str = true;
        } else if (c == '{') {
          ++depth;
        } else if (c == '}' && --depth == 0) {
          out = take(i + 1);
          return true;
        }
      }
      have = buf.size();
    }
  }
  std::uint32_t u32() {
    std::string b = take(4);
    return (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
           (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint32_t(std::uint8_t(b[3]));
  }
  std::string buf;

 private:
  net::Socket& s_;
  const std::atomic<bool>& stop_;
};

const std::vector<std::string>& file_words() {
  static const std::vector<std::string> w = {"SEND_FILE", "CHECK_STATUS", "SEND_DIRECTORY", "SEND_ARCHIVE",
                                             "BANDWIDTH_TEST"};
  return w;
}

}  // namespace

void FakeStudent::serve_files(net::Socket conn) {
  int conn_no;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conn_no = ++file_connections_;
  }
  Stream in(conn, stop_);
  auto record = [&](FileItem item) {
    std::lock_guard<std::mutex> lk(mu_);
    file_items_.push_back(std::move(item));
    cv_.notify_all();
  };
  auto script = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    return file_script_;
  };
  auto stall = [&] {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(15), [&] { return stop_.load(); });
  };
  // A reply as the script sends it: whole, or in two pieces with a pause between them.
  auto say = [&](const std::string& text) {
    const FileScript sc = script();
    if (sc.split_reply_ms <= 0 || text.size() < 2) {
      conn.send_all(text, 5);
      return;
    }
    std::size_t at = sc.split_at < 0 ? text.size() / 2 : std::min<std::size_t>(sc.split_at, text.size());
    conn.send_all(text.substr(0, at), 5);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(sc.split_reply_ms);
    if (sc.split_after_ack) {
      for (;;) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(conn.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_unacked == 0) break;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    } else {
      std::this_thread::sleep_until(until);
    }
    conn.send_all(text.substr(at), 5);
  };
  // The item is recorded before the reply goes out: a console that has read the reply finds
  // it among the items, in the order of the exchanges on the wire.
  auto answer = [&](FileItem& item, const std::string& text) {
    item.answer = text;
    record(item);
    say(text);
  };
  bool open = true;
  while (open && !stop_) {
    // The command word.
    std::string word;
    for (std::size_t have = 1; word.empty(); ++have) {
      if (!in.fill(have)) {
        open = false;
        break;
      }
      bool prefix = false;
      for (auto& w : file_words()) {
        if (in.buf.compare(0, w.size(), w) == 0 && in.buf.size() >= w.size()) word = w;
        if (w.compare(0, in.buf.size(), in.buf) == 0) prefix = true;
      }
      if (word.empty() && !prefix) {
        FileItem unknown;
        unknown.connection = conn_no;
        unknown.command = in.buf;
        record(unknown);
        open = false;
        break;
      }
      have = in.buf.size();
    }
    if (!open) break;
    in.take(word.size());
    const FileScript sc = script();
    FileItem item;
    item.connection = conn_no;
    item.command = word;
    if (word == "CHECK_STATUS") {
      if (sc.stall) {
        record(item);
        stall();
        break;
      }
      answer(item, sc.probe_reply);
    } else if (word == "SEND_DIRECTORY") {
      if (!in.json(item.meta)) break;
      std::string name;
      try {
        name = nlohmann::json::parse(item.meta).value("dir_name", "");
      } catch (...) {
      }
      answer(item, sc.refuse_dirs.count(name) ? "ERROR" : sc.dir_reply);
    } else if (word == "SEND_FILE") {
      if (!in.json(item.meta)) break;
      if (sc.stall) {
        record(item);
        stall();
        break;
      }
      std::uint64_t size = 0;
      std::string name;
      try {
        auto j = nlohmann::json::parse(item.meta);
        size = j.value("file_size", std::uint64_t(0));
        name = j.value("file_name", "");
      } catch (...) {
      }
      if (sc.hang_up) {
        record(item);
        break;
      }
      if (sc.hold_first_reply) {
        std::unique_lock<std::mutex> lk(mu_);
        ++first_replies_held_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return first_replies_released_ || stop_.load(); });
      }
      conn.send_all(sc.first_reply, 5);
      if (!in.fill(size)) {
        item.data = in.take(in.buf.size());
        record(item);
        break;
      }
      item.data = in.take(size);
      answer(item, sc.refuse_files.count(name) ? "ERROR" : sc.final_reply);
    } else if (word == "BANDWIDTH_TEST") {
      if (!in.fill(4)) break;
      const std::uint32_t n = in.u32();
      if (!in.fill(n)) break;
      item.data = in.take(n);
      answer(item, sc.bandwidth_reply);
    } else if (word == "SEND_ARCHIVE") {
      if (!in.fill(4)) break;
      const std::uint32_t n = in.u32();
      if (!in.fill(n)) break;
      item.meta = in.take(n);
      std::uint64_t total = 0;
      std::string hash;
      try {
        auto j = nlohmann::json::parse(item.meta);
        total = j.value("total_size", std::uint64_t(0));
        hash = j.value("archive_hash", "");
      } catch (...) {
      }
      if (sc.stall) {
        record(item);
        stall();
        break;
      }
      bool busy = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (archive_failures_done_ < sc.archive_failures) {
          ++archive_failures_done_;
          busy = true;
        }
      }
      std::string ready = !sc.archive_ready.empty() ? sc.archive_ready
                          : sc.archive_version == 1 ? "ARCHIVE_READY"
                                                    : "ARCHIVE_READY:v2\n";
      if (ready.find("ARCHIVE_READY") == std::string::npos) {
        answer(item, ready);
        break;
      }
      say(ready);
      const bool v2 = ready.find("ARCHIVE_READY:v2") != std::string::npos || ready.starts_with("ARCHIVE_READY2");
      bool ok = true;
      if (v2) {
        ok = in.fill(total);
        item.data = in.take(ok ? total : in.buf.size());
      } else {
        bool nacked = false;
        int refusals = 0;
        std::uint32_t expect = 0;
        while (ok && item.data.size() < total) {
          if (!in.fill(8)) {
            ok = false;
            break;
          }
          const std::uint32_t index = in.u32(), len = in.u32();
          if (!in.fill(std::size_t(len) + 64)) {
            ok = false;
            break;
          }
          std::string chunk = in.take(len), digest = in.take(64);
          item.chunks.emplace_back(index, len);
          if (static_cast<int>(index) == sc.nack_forever) {
            if (++refusals > 10) {
              ok = false;
              break;
            }
            conn.send_all("NACK " + std::to_string(index) + "\n", 5);
            continue;
          }
          if (static_cast<int>(index) == sc.nack_chunk && !nacked) {
            nacked = true;
            conn.send_all("NACK " + std::to_string(index) + "\n", 5);
            continue;
          }
          if (index != expect || filesend::sha256_hex(chunk) != digest) {
            conn.send_all("NACK " + std::to_string(index) + "\n", 5);
            continue;
          }
          item.data += chunk;
          ++expect;
          conn.send_all("ACK " + std::to_string(index) + "\n", 5);
        }
      }
      if (!ok) {
        record(item);
        break;
      }
      // The console reads one line per receive: the verdict must not ride on the ready reply
      // or the last "ACK" (a real machine takes its time to check and unpack anyway).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string verdict = busy                                    ? "ERROR busy\n"
                            : !sc.archive_final.empty()             ? sc.archive_final
                            : filesend::sha256_hex(item.data) == hash ? "ARCHIVE_OK\n"
                                                                    : "ERROR hash mismatch\n";
      answer(item, verdict);
    }
  }
  conn.shutdown_write();
  conn.drain();
}

int FakeStudent::first_replies_held() {
  std::lock_guard<std::mutex> lk(mu_);
  return first_replies_released_ ? 0 : first_replies_held_;
}

void FakeStudent::release_first_replies() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    first_replies_released_ = true;
  }
  cv_.notify_all();
}

void FakeStudent::set_shot_mode(ShotMode m) {
  std::lock_guard<std::mutex> lk(mu_);
  shot_mode_ = m;
}
void FakeStudent::set_shot_jpeg(std::string payload) {
  std::lock_guard<std::mutex> lk(mu_);
  shot_jpeg_ = std::move(payload);
}
void FakeStudent::set_shot_raw(std::string bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  shot_raw_ = std::move(bytes);
}
void FakeStudent::set_shot_stream_limit(int frames) {
  std::lock_guard<std::mutex> lk(mu_);
  shot_stream_limit_ = frames;
}
void FakeStudent::set_shot_trickle(int ms_per_byte) {
  std::lock_guard<std::mutex> lk(mu_);
  shot_trickle_ms_ = ms_per_byte;
}
bool FakeStudent::listen_shot(int port) { return listen(Kind::Shot, port); }

std::vector<Received> FakeStudent::shot_requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return shot_requests_;
}
bool FakeStudent::wait_shot_requests(std::size_t n, double timeout_s) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return shot_requests_.size() >= n; });
}
bool FakeStudent::wait_shot_frames(int n, double timeout_s) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return shot_frames_sent_ >= n; });
}

void FakeStudent::serve_shot(net::Socket& conn) {
  ++shot_open_;
  struct Open {
    std::atomic<int>& n;
    ~Open() { --n; }
  } open{shot_open_};
  using Clock = std::chrono::steady_clock;
  // The request line (bounded: a console that sends more is not a screenshot client).
  std::string line, chunk;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!stop_ && line.find('\n') == std::string::npos && line.size() < 256 && Clock::now() < deadline) {
    net::IoError e = conn.recv_some(chunk, 256 - line.size(), 0.1);
    if (e.status == net::Status::Timeout) continue;
    if (e) break;
    line += chunk;
  }
  ShotMode mode;
  std::string frame, raw;
  int limit, trickle_ms;
  {
    std::lock_guard<std::mutex> lk(mu_);
    shot_requests_.push_back({line, Clock::now()});
    mode = shot_mode_;
    frame = shot_frame(shot_jpeg_);
    raw = shot_raw_;
    limit = shot_stream_limit_;
    trickle_ms = shot_trickle_ms_;
    cv_.notify_all();
  }
  long width = 0, quality = 0, interval = -1;
  if (std::sscanf(line.c_str(), "SHOT %ld %ld %ld", &width, &quality, &interval) != 3) interval = -1;
  // Waits until the console closes its side (true), `seconds` pass or the student stops.
  auto console_closed_within = [&](double seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!stop_ && Clock::now() < until) {
      const double left = std::chrono::duration<double>(until - Clock::now()).count();
      net::IoError e = conn.recv_some(chunk, 4096, std::min(0.05, std::max(left, 0.001)));
      if (e.status == net::Status::Timeout) continue;
      if (e) return true;
    }
    return false;
  };
  auto sent_one = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    ++shot_frames_sent_;
    cv_.notify_all();
  };
  switch (mode) {
    case ShotMode::CloseSilently:
      return;
    case ShotMode::Stall:
      console_closed_within(30);
      return;
    case ShotMode::Raw:
      conn.send_all(raw, 5);
      conn.shutdown_write();
      console_closed_within(10);
      return;
    case ShotMode::Trickle:
      for (char ch : frame) {
        if (stop_ || conn.send_all(std::string(1, ch), 5)) return;
        if (console_closed_within(trickle_ms / 1000.0)) return;
      }
      sent_one();
      console_closed_within(10);
      return;
    case ShotMode::Frames:
      break;
  }
  if (interval < 0) return;
  if (interval == 0) {
    if (!conn.send_all(frame, 5)) sent_one();
    conn.shutdown_write();
    console_closed_within(10);
    return;
  }
  for (int n = 1; !stop_; ++n) {
    if (conn.send_all(frame, 5)) return;
    sent_one();
    if (limit > 0 && n >= limit) return;
    if (console_closed_within(interval / 1000.0)) return;
  }
}

std::string shot_frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string f = "SHSH";
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((n >> shift) & 0xff));
  return f + payload;
}

std::string test_jpeg(int w, int h, std::uint32_t left, std::uint32_t right, int quality) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = x < w / 2 ? left : right;
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(c >> 16);
      p[1] = static_cast<unsigned char>(c >> 8);
      p[2] = static_cast<unsigned char>(c);
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::string jpeg;
  if (tj && tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0) == 0)
    jpeg.assign(reinterpret_cast<const char*>(out), size);
  if (out) tjFree(out);
  if (tj) tjDestroy(tj);
  return jpeg;
}

std::string with_declared_size(std::string jpeg, int w, int h) {
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i)
    if (static_cast<unsigned char>(jpeg[i]) == 0xff && static_cast<unsigned char>(jpeg[i + 1]) == 0xc0) {
      jpeg[i + 5] = static_cast<char>(h >> 8);
      jpeg[i + 6] = static_cast<char>(h & 0xff);
      jpeg[i + 7] = static_cast<char>(w >> 8);
      jpeg[i + 8] = static_cast<char>(w & 0xff);
      break;
    }
  return jpeg;
}

std::vector<Received> FakeStudent::commands() {
  std::lock_guard<std::mutex> lk(mu_);
  return commands_;
}
std::vector<Received> FakeStudent::controls() {
  std::lock_guard<std::mutex> lk(mu_);
  return controls_;
}
std::vector<Received> FakeStudent::probes() {
  std::lock_guard<std::mutex> lk(mu_);
  return probes_;
}

bool FakeStudent::wait_commands(std::size_t n, double timeout_s) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return commands_.size() >= n; });
}
bool FakeStudent::wait_controls(std::size_t n, double timeout_s) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return controls_.size() >= n; });
}
bool FakeStudent::wait_probes(std::size_t n, double timeout_s) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return probes_.size() >= n; });
}

std::string FakeStudent::ask(const std::string& bytes, int port, const std::string& server, double timeout_s) {
  net::IoError err;
  auto s = net::connect_tcp(server, port, 5, &err, ip_);
  if (!s) return "<connect failed: " + err.message + ">";
  if (bytes.empty())
    s->shutdown_write();
  else if (s->send_all(bytes, 5))
    return "<send failed>";
  std::string reply;
  err = s->recv_until_close(reply, 1 << 20, timeout_s);
  if (err) return reply + "<" + err.message + ">";
  return reply;
}

net::Socket FakeStudent::connect_silently(int port, const std::string& server) {
  auto s = net::connect_tcp(server, port, 5, nullptr, ip_);
  return s ? std::move(*s) : net::Socket();
}

FakeClass::FakeClass(int count, int first, bool listen) {
  for (int i = 0; i < count; ++i) students_.push_back(std::make_unique<FakeStudent>(loopback(first + i)));
  if (!listen) return;
  command_port_ = testsupport::held_port();
  control_port_ = testsupport::held_port();
  bool ok = true;
  for (auto& s : students_) ok = ok && s->listen_command(command_port_) && s->listen_control(control_port_);
  if (!ok) command_port_ = control_port_ = 0;
}

int FakeClass::listen_shot() {
  const int port = testsupport::held_port();
  bool ok = true;
  for (auto& s : students_) ok = ok && s->listen_shot(port);
  return ok ? port : 0;
}

FakeClass::~FakeClass() {
  for (auto& s : students_) s->stop();
}

std::vector<std::string> FakeClass::ips() const {
  std::vector<std::string> out;
  for (auto& s : students_) out.push_back(s->ip());
  return out;
}

}  // namespace peers
