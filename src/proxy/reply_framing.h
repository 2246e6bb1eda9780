// The reply of a destination to one plain request, as the proxy passes it on to the student.
// The proxy serves one request per client connection and closes it after the reply, so the
// reply's final head goes on without the hop-by-hop fields of the destination's connection
// and with "Connection: close" in their place: a browser must never take the connection for
// one it may send its next request on. Every head goes on as the proxy read it: each field as
// "name: value" with CR LF, a folded value on one line, no blank before a colon. Its body goes
// on as it comes, up to its end as its framing tells it (none for HEAD, 1xx, 204 and 304, else
// chunks where Transfer-Encoding ends in chunked, else the close of the destination where
// Transfer-Encoding is there, else Content-Length, else the close), so that the proxy knows
// the reply is whole before its last byte leaves. Where Transfer-Encoding is there, the
// Content-Length goes: the two must never reach the student together.
// A reply the proxy cannot pass on as one reply is refused (the student gets a 502 instead):
// lengths that disagree or are no number, a head longer than 64 KiB, a head line that is no
// field. What is no HTTP reply at all, and a switch to another protocol (101), goes on
// unchanged with all that follows until the destination closes. This file uses the standard
// library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/http_head.h"

namespace proxy {

class ReplyFramer {
 public:
  // `head_request`: the request was HEAD, so the reply has no body whatever its head says.
  explicit ReplyFramer(bool head_request) : head_request_(head_request), parser_(kReplyHeadLimits) {}

  // The bytes to pass on for the next bytes from the destination (a head is held back until
  // it is whole). Nothing once complete() or refused(): bytes past the reply's end are not
  // part of it.
  std::string feed(std::string_view data);
  // At the end of the destination's stream: what was held back (an unfinished head), as it came.
  std::string finish();
  // The whole reply has been passed on, by its own framing.
  bool complete() const { return state_ == State::Done; }
  // The reply cannot be passed on: refusal() says why (what came before it, interim heads,
  // has gone on).
  bool refused() const { return state_ == State::Refused; }
  const std::string& refusal() const { return refusal_; }
  // The status code of the latest head passed on (the final one once it came), 0 until one did.
  int status() const { return status_; }

 private:
  enum class State { Head, Body, Chunked, UntilClose, Done, Refused };

  // The head the parser read is whole: what goes on for it, and the state after it.
  std::string take_head();
  void refuse(std::string why);
  // The bytes held are no start of a reply head.
  bool no_reply_head() const;

  bool head_request_;
  State state_ = State::Head;
  ReplyHeadParser parser_;
  std::string raw_;        // the head's bytes as they came
  std::int64_t left_ = 0;  // body bytes still to come (Body)
  ChunkedBody chunks_;
  int status_ = 0;
  std::string refusal_;
};

}  // namespace proxy
