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
  double ready_v1_s = 0.5;     // after "ARCHIVE_READY" alone, the most to wait for a split ":v2"
                               // (the wait is ready_more_s and four round trips, up to this)
  double retry_pause_s = 0.4;  // between two attempts
  int max_retries = 3;
  int max_resends = 3;         // version 1: resends of one chunk after "NACK" before giving up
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
// Connects; gives up early once `cancel` is set.
net::Socket _open_archive_socket(const std::string& target_ip, const ArchiveLink& link, const CancelRef& cancel = nullptr);

// What the bytes of a ready reply read so far say. A version-1 reply ("ARCHIVE_READY") has no
// line end, so a reply without one is judged by its text: Wait while it is still on its way to
// a longer reply ("ARCHIVE_READY:" will be ":v2"), QuietV1 for "ARCHIVE_READY" alone (version 1
// unless more follows at once), QuietOther for any other text without a line end (settled
// unless more follows at once), Done once a line end or a version-2 marker has come.
enum class ReadyState { Wait, QuietV1, QuietOther, Done };
ReadyState judge_ready_reply(std::string_view bytes);
// The protocol a whole ready reply asks for: 2, 1, or 0 for a machine that is not ready.
int ready_reply_version(const std::string& reply);

// The ready reply: its first line (or all of it, without a line end), decoded with replacement
// characters and trimmed; empty when nothing came. Bytes behind its line feed go to `carry`, for
// the reply lines that follow on the same connection; `line_open` tells that no line end came.
// "ARCHIVE_READY" alone is version 1 once nothing more came for `more_s` and four round trips
// (at most `v1_s`); a ":v2" the student's TCP sent as a piece of its own arrives within that.
std::string _recv_handshake(net::Socket& sock, double timeout, double more_s = 0.05, std::string* carry = nullptr,
                            double v1_s = 0.5, bool* line_open = nullptr);
// One reply line, trimmed; throws ArchiveError ("接收数据时出错: …").
// One reply line. Bytes that came behind its line feed stay in `carry` for the next call on the
// same connection (a receiver may send two lines at once); without `carry` they are dropped.
std::string _recv_line(net::Socket& sock, double timeout, std::string* carry = nullptr);

// The reply lines of one connection, after its ready reply: bytes behind a line stay for the
// next one, and a line end that the ready reply still owed (it came without one) is no line.
struct ReplyLines {
  net::Socket& sock;
  std::string carry;
  bool owed_line_end = false;
  std::string next(double timeout);
};

}  // namespace filesend
