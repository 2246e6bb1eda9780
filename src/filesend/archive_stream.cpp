#include "filesend/archive_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "filesend/digest.h"
#include "shell/constants.h"
#include "shell/print.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace filesend {

namespace {

constexpr std::size_t kLineLimit = 65536;

std::string fmt(const char* f, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

void log(const std::string& msg) {
  if (!shell::constants().FILE_SEND_VERBOSE) return;
  try {
    shell::print(msg);
  } catch (...) {
  }
}

std::string u32be(std::uint32_t v) {
  std::string b(4, '\0');
  b[0] = static_cast<char>(v >> 24);
  b[1] = static_cast<char>(v >> 16);
  b[2] = static_cast<char>(v >> 8);
  b[3] = static_cast<char>(v);
  return b;
}

void write_all(net::Socket& s, std::string_view data, double timeout) {
  if (auto e = s.send_all(data, timeout)) throw ArchiveError(e.message.empty() ? "发送失败" : e.message);
}

double mib(std::int64_t n) { return static_cast<double>(n) / 1048576.0; }

bool stream_v2(net::Socket& sock, ReplyLines& lines, std::string_view view, std::int64_t total_size,
               const std::string& ip, BroadcastQueue& q, const CancelRef& cancel, DynamicRateLimiter* limiter,
               const ArchiveLink& link) {
  const auto& k = shell::constants();
  if (total_size > 0) {
    const auto start = std::chrono::steady_clock::now();
    std::int64_t pos = 0, pending = 0;
    while (pos < total_size) {
      if (is_cancelled(cancel)) return false;
      const std::int64_t end = std::min(pos + k.BROADCAST_SEND_SLICE, total_size);
      const std::int64_t n = end - pos;
      if (limiter) limiter->consume(n);
      // Straight from the view every exchange shares (the buffer, or the mapping of the archive
      // file): the only copy is the kernel's. (sendfile from the archive file was measured
      // slower with a class reading the same pages at once.)
      write_all(sock, view.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(n)), link.send_s);
      if (is_cancelled(cancel)) return false;
      pos = end;
      pending += n;
      if (pending >= k.BROADCAST_PROGRESS_STEP_BYTES) {
        q.put(BroadcastEvent::sent(pending));
        pending = 0;
      }
    }
    if (pending > 0) q.put(BroadcastEvent::sent(pending));
    log(fmt("[群发调试] %s: 数据发送完成 %.2fMB，用时 %.2fs，等待学生端校验/解压...", ip.c_str(), mib(total_size),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
  }
  std::string line = lines.next(link.final_s);
  if (line.starts_with("ARCHIVE_OK")) return true;
  throw ArchiveError(line.empty() ? "学生端校验失败" : line);
}

bool stream_v1(net::Socket& sock, ReplyLines& lines, const ArchiveMeta& meta, std::int64_t total_size,
               std::int64_t chunk_size, const std::string& ip, BroadcastQueue& q, const CancelRef& cancel,
               DynamicRateLimiter* limiter, const ArchiveLink& link) {
  const auto& k = shell::constants();
  if (chunk_size <= 0) chunk_size = k.BROADCAST_CHUNK_SIZE;
  const std::string_view view = meta.view;
  // The chunks' digests are the archive's, shared by the whole class (unless the exchange sends
  // less than the whole view).
  PieceDigests* shared =
      static_cast<std::int64_t>(view.size()) == total_size ? &meta.chunk_digests(chunk_size) : nullptr;
  if (total_size > 0) {
    std::int64_t pos = 0, pending = 0;
    std::uint32_t index = 0;
    int resends = 0;  // of the chunk at `index`
    while (pos < total_size) {
      if (is_cancelled(cancel)) return false;
      const std::int64_t end = std::min(pos + chunk_size, total_size);
      const std::int64_t n = end - pos;
      std::string_view chunk = view.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(n));
      const std::string header = u32be(index) + u32be(static_cast<std::uint32_t>(n));
      const auto chunk_no = static_cast<std::size_t>(pos / chunk_size);
      const std::string digest = shared ? shared->at(chunk_no) : sha256_hex(chunk);
      if (limiter) limiter->consume(n);
      write_all(sock, header, link.send_s);
      write_all(sock, chunk, link.send_s);
      write_all(sock, digest, link.send_s);
      // While the machine checks this chunk, the next one's digest is made ready.
      if (shared && chunk_no + 1 < shared->count()) shared->at(chunk_no + 1);
      const std::string line = lines.next(link.ack_s);
      if (is_cancelled(cancel)) return false;
      if (line == "ACK " + std::to_string(index)) {
        pos = end;
        ++index;
        resends = 0;
        pending += n;
        if (pending >= k.BROADCAST_PROGRESS_STEP_BYTES) {
          q.put(BroadcastEvent::sent(pending));
          pending = 0;
        }
      } else if (line == "NACK " + std::to_string(index)) {
        // A machine that refuses the same chunk again and again fails; the others go on.
        if (++resends > link.max_resends)
          throw ArchiveError(fmt("数据块 %u 多次校验失败（已重发 %d 次）", index, link.max_resends));
        log(fmt("[群发调试] %s: 数据块 %u 校验失败，重发", ip.c_str(), index));
      } else {
        throw ArchiveError("未知响应: " + text::py_repr(line));
      }
    }
    if (pending > 0) q.put(BroadcastEvent::sent(pending));
  }
  std::string line = lines.next(link.final_s);
  if (line.starts_with("ARCHIVE_OK")) return true;
  throw ArchiveError(line.empty() ? "学生端校验失败" : line);
}

}  // namespace

ArchiveLink ArchiveLink::from_constants(int port) {
  const auto& k = shell::constants();
  ArchiveLink l;
  l.port = port;
  l.connect_s = k.BROADCAST_CONNECT_TIMEOUT_SEC;
  l.send_s = k.BROADCAST_SEND_TIMEOUT_SEC;
  l.final_s = k.BROADCAST_FINAL_TIMEOUT_SEC;
  l.max_retries = k.BROADCAST_MAX_RETRIES;
  return l;
}

std::string archive_request_json(const ArchiveMeta& meta, std::int64_t total_size, std::int64_t chunk_size) {
  text::Json j = text::Json::object();
  j["archive_name"] = meta.archive_name;
  j["display_name"] = meta.display_name;
  j["dest_path"] = meta.dest_path;
  j["total_size"] = total_size;
  j["chunk_size"] = chunk_size;
  j["archive_hash"] = meta.archive_hash;
  j["protocol"] = shell::constants().ARCHIVE_PROTOCOL_VERSION;
  return text::json_dumps(j);
}

net::Socket _open_archive_socket(const std::string& target_ip, const ArchiveLink& link, const CancelRef& cancel) {
  net::IoError err;
  auto s = net::connect_tcp(target_ip, link.port, link.connect_s, &err, "", stop_when_cancelled(cancel));
  if (!s) throw ArchiveError(err.message.empty() ? "连接失败" : err.message);
  const int one = 1, sndbuf = 1048576;
  ::setsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s->fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(s->fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return std::move(*s);
}

ReadyState judge_ready_reply(std::string_view bytes) {
  static const std::string v1 = "ARCHIVE_READY", v2 = "ARCHIVE_READY:v2";
  if (bytes.find('\n') != std::string_view::npos) return ReadyState::Done;
  const std::string t = text::strip(text::utf8_encode(text::utf8_decode(bytes)));
  if (ready_reply_version(t) == 2) return ReadyState::Done;
  // On its way to "ARCHIVE_READY" or past it towards ":v2": more is sure to come.
  if (t.size() < v1.size() && v1.starts_with(t)) return ReadyState::Wait;
  if (t.size() > v1.size() && t.size() < v2.size() && v2.starts_with(t)) return ReadyState::Wait;
  if (t == v1) return ReadyState::QuietV1;
  return ReadyState::QuietOther;
}

int ready_reply_version(const std::string& reply) {
  if (reply.find("ARCHIVE_READY:v2") != std::string::npos || reply.starts_with("ARCHIVE_READY2")) return 2;
  if (reply.starts_with("ARCHIVE_READY")) return 1;
  return 0;
}

std::string _recv_handshake(net::Socket& sock, double timeout, double more_s, std::string* carry, double v1_s,
                            bool* line_open) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
  std::string buf;
  while (buf.size() < 128) {
    const ReadyState st = judge_ready_reply(buf);
    if (st == ReadyState::Done) break;
    double wait = std::chrono::duration<double>(deadline - Clock::now()).count();
    // A reply the student's TCP cut in two: its second piece waits for our acknowledgement of
    // the first, so that goes at once and the piece comes a round trip later.
    if (st == ReadyState::QuietV1) wait = std::min(v1_s, more_s + 4 * sock.smoothed_rtt());
    if (st == ReadyState::QuietOther && !buf.empty()) wait = more_s;
    sock.quick_ack();
    std::string chunk;
    net::IoError e = sock.recv_some(chunk, 128 - buf.size(), std::max(0.0, wait));
    if (e || chunk.empty()) break;
    buf += chunk;
  }
  std::string line = buf;
  const auto nl = buf.find('\n');
  if (nl != std::string::npos) {
    line = buf.substr(0, nl);
    if (carry) *carry = buf.substr(nl + 1);
  }
  if (line_open) *line_open = nl == std::string::npos && !buf.empty();
  return text::strip(text::utf8_encode(text::utf8_decode(line)));
}

std::string _recv_line(net::Socket& sock, double timeout, std::string* carry) {
  std::string buf;
  if (carry) buf.swap(*carry);
  for (;;) {
    if (const auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      if (carry) *carry = buf.substr(nl + 1);
      if (!text::utf8_valid(line)) throw ArchiveError("'utf-8' codec can't decode the reply line");
      return text::strip(line);
    }
    std::string chunk;
    net::IoError e = sock.recv_some(chunk, 1024, timeout);
    if (e.status == net::Status::Closed) throw ArchiveError("接收数据时出错: 连接已关闭");
    if (e.status == net::Status::Timeout) throw ArchiveError("接收数据时出错: timed out");
    if (e) {
      if (e.code == ECONNABORTED) throw ArchiveError("连接被中止 (WinError 10053): " + e.message);
      throw ArchiveError("接收数据时出错: " + e.message);
    }
    buf += chunk;
    if (buf.find('\n') == std::string::npos && buf.size() > kLineLimit)
      throw ArchiveError("接收数据时出错: 回复行过长");
  }
}

std::string ReplyLines::next(double timeout) {
  std::string line = _recv_line(sock, timeout, &carry);
  if (owed_line_end && line.empty()) line = _recv_line(sock, timeout, &carry);
  owed_line_end = false;
  return line;
}

bool _send_archive_to_ip(const std::string& target_ip, const ArchiveMeta& meta, BroadcastQueue& q,
                         const CancelRef& cancel, DynamicRateLimiter* limiter, const ArchiveLink& link) {
  const auto& k = shell::constants();
  const std::int64_t total_size = meta.total_size;
  const std::int64_t chunk_size = meta.chunk_size.value_or(k.BROADCAST_CHUNK_SIZE);
  const std::string_view view = meta.view;
  Connection conn;  // the socket, watched by the cancel flag: setting it wakes every wait
  ReplyLines lines{conn.socket};
  std::string reply;
  for (int attempt = 1; attempt <= link.max_retries; ++attempt) {
    if (is_cancelled(cancel)) return false;
    try {
      conn.close();
      conn.socket = _open_archive_socket(target_ip, link, cancel);
      conn.watch = CancelFlag::watch(cancel, conn.socket);
      write_all(conn.socket, "SEND_ARCHIVE", link.connect_s);
      const std::string body = archive_request_json(meta, total_size, chunk_size);
      write_all(conn.socket, u32be(static_cast<std::uint32_t>(body.size())) + body, link.connect_s);
      lines.carry.clear();
      reply = _recv_handshake(conn.socket, link.ready_first_s, link.ready_more_s, &lines.carry, link.ready_v1_s,
                              &lines.owed_line_end);
      break;
    } catch (const std::exception& e) {
      log(fmt("[群发调试] %s: 连接/握手失败(第%d次): %s", target_ip.c_str(), attempt, e.what()));
      conn.close();
      if (attempt < link.max_retries && !is_cancelled(cancel)) {
        std::this_thread::sleep_for(std::chrono::duration<double>(link.retry_pause_s));
        continue;
      }
      q.put(BroadcastEvent::status(target_ip + " 连接失败: " + (is_cancelled(cancel) ? std::string("已取消") : e.what())));
      return false;
    }
  }
  if (!conn.socket.valid()) return false;
  if (is_cancelled(cancel)) return false;
  const int version = ready_reply_version(reply);
  if (version == 0) {
    conn.close();
    q.put(BroadcastEvent::status(target_ip + " 未准备接收(" + (reply.empty() ? std::string("无响应") : reply) + ")"));
    return false;
  }
  // A version-2 reply is a line: when its line end has not come yet, it is still owed. A
  // version-1 reply has none.
  if (version != 2) lines.owed_line_end = false;
  log(fmt("[群发调试] %s: 握手=%s → 使用 %s 协议", target_ip.c_str(), reply.c_str(), version == 2 ? "v2 流式" : "v1 分块"));
  try {
    bool ok = version == 2 ? stream_v2(conn.socket, lines, view, total_size, target_ip, q, cancel, limiter, link)
                           : stream_v1(conn.socket, lines, meta, total_size, chunk_size, target_ip, q, cancel, limiter, link);
    conn.close();
    return ok;
  } catch (const std::exception& e) {
    const std::string why = is_cancelled(cancel) ? std::string("已取消") : e.what();
    q.put(BroadcastEvent::status(target_ip + " 传输中断: " + why));
    log(fmt("[群发调试] %s: 传输中断: %s", target_ip.c_str(), why.c_str()));
    conn.close();
    return false;
  }
}

}  // namespace filesend
