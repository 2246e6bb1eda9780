// The request head of one proxy request, read by a parser of our own: header names and
// values are kept as the raw bytes the client sent, so that they can be forwarded unchanged.
// Hard limits bound the request line, every header line, the number of headers and the whole
// head. This file uses the standard library only (it is also built into the fuzz target).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

struct HeaderField {
  std::string name;   // as received
  std::string value;  // as received, without the blanks around it
};

struct RequestHead {
  std::string method, target, version;  // version: "HTTP/1.1" …
  std::vector<HeaderField> headers;     // in arrival order, duplicates kept

  // The first value of a header, the name compared without regard to case.
  const std::string* get(std::string_view name) const;
  // Every value of a header, in arrival order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
  int version_minor() const;  // 0 for HTTP/1.0, 1 for HTTP/1.1
};

struct HeadLimits {
  std::size_t max_line = 65536;    // request line and each header line
  std::size_t max_head = 131072;   // the whole head with its line ends
  std::size_t max_headers = 100;
};

class RequestHeadParser {
 public:
  enum class Status { NeedMore, Done, Error };

  explicit RequestHeadParser(HeadLimits limits = {}) : limits_(limits) {}

  // Takes the next bytes. Done: the head is complete and *consumed tells how many bytes of
  // `data` were part of it (the rest is the start of the body). Error: error_code() and
  // error_reason() hold the reply (400, 414, 431, 505). Once Done or Error, stays so.
  Status feed(std::string_view data, std::size_t* consumed);
  Status status() const { return status_; }
  bool started() const { return total_ > 0; }

  const RequestHead& head() const { return head_; }
  int error_code() const { return error_code_; }
  const std::string& error_reason() const { return error_reason_; }

 private:
  Status fail(int code, std::string reason);
  Status take_line(std::string_view line);  // one line, without its line end

  HeadLimits limits_;
  Status status_ = Status::NeedMore;
  std::string pending_;  // the unfinished line
  std::size_t total_ = 0;
  bool have_request_line_ = false;
  RequestHead head_;
  int error_code_ = 0;
  std::string error_reason_;
};

// The token characters of HTTP (method and header names).
bool is_token(std::string_view s);

}  // namespace proxy
