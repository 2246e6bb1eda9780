// One prepared archive to one student machine over its file receiver (TCP 8890):
// "SEND_ARCHIVE", the length-prefixed description, the ready reply, then the archive as one
// byte stream (version 2) or as acknowledged chunks with their SHA-256 (version 1), and the
// final "ARCHIVE_OK" line. Progress and failures go to the caller's event queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filesend/archive.h"
#include "filesend/event_queue.h"
#include "filesend/file_exchange.h"
#include "filesend/rate_limiter.h"
#include "net/socket.h"

namespace filesend {

// What the worker and the sending threads hand to the UI of a whole-class transfer.
struct BroadcastEvent {
  std::string kind;         // "status", "bytes", "result", "error", "finished"
  std::string text;         // "status" and "error": the text; "result": the address
  std::int64_t bytes = 0;   // "bytes"
  bool flag = false;        // "result": success
  bool has_address = true;  // "result": false when it came without an address
  static BroadcastEvent status(std::string t) { return {"status", std::move(t)}; }
  static BroadcastEvent sent(std::int64_t n) { return {"bytes", "", n}; }
  static BroadcastEvent result(bool ok, std::string ip) { return {"result", std::move(ip), 0, ok}; }
  static BroadcastEvent error(std::string t) { return {"error", std::move(t)}; }
  static BroadcastEvent finished() { return {"finished"}; }
};
using BroadcastQueue = EventQueue<BroadcastEvent>;

// Where and how patiently the exchange talks (the console's constants; tests shorten them).
struct ArchiveLink {
  int port = 8890;
  double connect_s = 6;        // connect and the two writes of the request
  double send_s = 30;          // each write of archive bytes
  double final_s = 600;        // the final line (the student verifies and unpacks meanwhile)
  double ack_s = 30;           // each version-1 acknowledgement
  double ready_first_s = 8.0;  // the first bytes of the ready reply
  double ready_more_s = 0.05;  // each further piece of it
  double retry_pause_s = 0.4;  // between two attempts
  int max_retries = 3;
  static ArchiveLink from_constants(int port);
};

// The request's description: seven members in a fixed order, ASCII with \uXXXX escapes.
std::string archive_request_json(const ArchiveMeta& meta, std::int64_t total_size, std::int64_t chunk_size);

// True only when the machine's final line began with "ARCHIVE_OK".
bool _send_archive_to_ip(const std::string& target_ip, const ArchiveMeta& archive_meta, BroadcastQueue& event_queue,
                         const CancelRef& cancel_event, DynamicRateLimiter* rate_limiter, const ArchiveLink& link);

// The pieces of the exchange (tests speak them on their own).
struct ArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
net::Socket _open_archive_socket(const std::string& target_ip, const ArchiveLink& link);
// The ready reply: long wait for its first bytes, short for the rest (a version-1 reply has no
// line end). Decoded with replacement characters and trimmed; empty when nothing came.
std::string _recv_handshake(net::Socket& sock, double timeout, double more_s = 0.05);
// One reply line, trimmed; throws ArchiveError ("接收数据时出错: …").
// One reply line. Bytes that came behind its line feed stay in `carry` for the next call on the
// same connection (a receiver may send two lines at once); without `carry` they are dropped.
std::string _recv_line(net::Socket& sock, double timeout, std::string* carry = nullptr);

}  // namespace filesend
