// The reply of a destination to one plain request, as the proxy passes it on to the student.
// The proxy serves one request per client connection and closes it after the reply, so the
// reply's head goes on with the hop-by-hop fields of the destination's connection left out
// (Connection, Keep-Alive, Proxy-Connection and the fields Connection names) and
// "Connection: close" in their place: a browser must never take the connection for one it
// may send its next request on. The body goes on as it comes, up to its end as its framing
// tells it (Content-Length, chunks, none for HEAD, 1xx, 204 and 304, else the close of the
// destination), so that the proxy knows the reply is whole before its last byte leaves.
// A head that is no HTTP reply head, or longer than 64 KiB, goes on unchanged with all that
// follows until the destination closes. This file uses the standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proxy {

class ReplyFramer {
 public:
  // `head_request`: the request was HEAD, so the reply has no body whatever its head says.
  explicit ReplyFramer(bool head_request) : head_request_(head_request) {}

  // The bytes to pass on for the next bytes from the destination (a head is held back until
  // it is whole). Nothing once complete(): bytes past the reply's end are not part of it.
  std::string feed(std::string_view data);
  // At the end of the destination's stream: what was held back (an unfinished head), as it came.
  std::string finish();
  // The whole reply has been passed on, by its own framing.
  bool complete() const { return state_ == State::Done; }
  // The status code of the final head, 0 until it came.
  int status() const { return status_; }

 private:
  enum class State { Head, Body, Chunked, UntilClose, Done };
  enum class Chunk { Size, Data, DataEnd, Trailer };
  static constexpr std::size_t kMaxHead = 65536;
  static constexpr std::size_t kMaxChunkLine = 4096;

  // The head in head_ is whole: what goes on for it, and the state after it.
  std::string take_head();
  // Passes body bytes from `data` into `out`; the bytes of `data` it used.
  std::size_t body(std::string_view data, std::string& out);
  std::size_t chunked(std::string_view data, std::string& out);

  bool head_request_;
  State state_ = State::Head;
  std::string head_;     // a head not yet whole
  std::int64_t left_ = 0;  // body bytes still to come (Body), or of the current chunk (Chunked)
  Chunk chunk_ = Chunk::Size;
  std::string line_;     // the chunk-size or trailer line being read
  int status_ = 0;
};

}  // namespace proxy
