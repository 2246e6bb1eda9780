// The heads and bodies the proxy passes on, read by parsers of our own, one for both directions:
// a request head from the student, a reply head from a destination, and the framing of a
// chunked body of either. Header names and values are kept as the bytes that came (a value
// without the blanks around it, a folded value on one line), so that they go on unchanged; the
// fields a proxy must not pass on are told by one rule. Hard limits bound the start line,
// every header line, the number of headers and the whole head. This file uses the standard
// library only (it is also built into the fuzz targets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

struct HeaderField {
  std::string name;   // as received
  std::string value;  // as received, without the blanks around it
};

// The header fields of a head, in arrival order, duplicates kept.
struct HeaderFields {
  std::vector<HeaderField> headers;

  // The first value of a header, the name compared without regard to case.
  const std::string* get(std::string_view name) const;
  // Every value of a header, in arrival order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
};

struct RequestHead : HeaderFields {
  std::string method, target, version;  // version: "HTTP/1.1" …
  int version_minor() const;  // 0 for HTTP/1.0, 1 for HTTP/1.1

  static constexpr bool kReply = false;
  // Takes the request line: 0, or the code of the error reply with its reason.
  static int read_start_line(std::string_view line, RequestHead& head, std::string& reason);
};

struct ReplyHead : HeaderFields {
  std::string status_line;  // as received, without its line end
  int code = 0;             // the status code, 0 until the status line came

  static constexpr bool kReply = true;
  static int read_start_line(std::string_view line, ReplyHead& head, std::string& reason);
};

struct HeadLimits {
  std::size_t max_line = 65536;    // start line and each header line
  std::size_t max_head = 131072;   // the whole head with its line ends
  std::size_t max_headers = 100;
};

// A reply head is bounded by its size alone.
inline constexpr HeadLimits kReplyHeadLimits{65536, 65536, std::numeric_limits<std::size_t>::max()};

// Reads one head. Line ends are CR LF or a bare LF. A field line that begins with a blank
// continues the value before it (the fold becomes one blank). A request with blanks between a
// field's name and its colon is refused; in a reply they are removed (such a field goes on
// without them, and is read so). A request line that is no field (no colon, a name that is no
// token, a fold with no field above it) is refused; in a reply such a line, with the folds
// that continue it, is left out, as browsers leave it out, so that what goes on is read one
// way only.
template <class Head>
class HeadParser {
 public:
  enum class Status { NeedMore, Done, Error };

  explicit HeadParser(HeadLimits limits = {}) : limits_(limits) {}

  // Takes the next bytes. *consumed tells how many bytes of `data` were part of the head (once
  // Done, the rest is the start of the body). Error: error_code() and error_reason() hold the
  // reply to a request (400, 414, 431, 505). Once Done or Error, stays so.
  Status feed(std::string_view data, std::size_t* consumed);
  Status status() const { return status_; }
  bool started() const { return total_ > 0; }

  const Head& head() const { return head_; }
  int error_code() const { return error_code_; }
  const std::string& error_reason() const { return error_reason_; }

 private:
  Status fail(int code, std::string reason);
  Status take_line(std::string_view line);  // one line, without its line end
  Status drop_line();                       // a reply's line that is no field: left out

  HeadLimits limits_;
  Status status_ = Status::NeedMore;
  std::string pending_;  // the unfinished line
  std::size_t total_ = 0;
  bool have_start_line_ = false;
  bool dropping_ = false;  // a reply's line that is no field was left out; its folds go with it
  Head head_;
  int error_code_ = 0;
  std::string error_reason_;
};

using RequestHeadParser = HeadParser<RequestHead>;
using ReplyHeadParser = HeadParser<ReplyHead>;

// The status code of a reply's first line ("HTTP/1.1 200 OK": a version, a blank, three digits,
// and a blank or the line's end); 0 when the line is no status line.
int reply_status(std::string_view first_line);

// The token characters of HTTP (method and header names).
bool is_token(std::string_view s);

bool iequals(std::string_view a, std::string_view b);

// The items of a comma-separated list, lower-cased and trimmed; empty items are left out.
std::vector<std::string> list_items(std::string_view values);

// The fields that go on when a head is passed on: the fields of the connection it came on
// (Connection, Keep-Alive, Proxy-Connection, TE, Upgrade) and the fields that Connection
// names are left out, and a field named Close, which the "Connection: close" the proxy sends
// in their place would name. Content-Length and Transfer-Encoding stay whatever Connection
// says: the body goes on with its framing.
std::vector<const HeaderField*> end_to_end_fields(const HeaderFields& head);

// One header line, "name: value" and CR LF.
void append_field(std::string& out, const HeaderField& field);

// The framing of a chunked body, followed as the body's bytes pass, which it leaves as they
// are: chunk-size lines (with extensions), chunk data, the line end after it, trailer fields
// and the empty line that ends the body.
class ChunkedBody {
 public:
  enum class Status { NeedMore, Done, Error };

  // Takes the next bytes of the body: how many of them are part of it (all of them until the
  // body's end; Error: up to and with the byte that broke the framing). Once Done or Error,
  // takes nothing.
  std::size_t feed(std::string_view data);
  Status status() const { return status_; }
  // The chunk data the body announced so far.
  std::int64_t data_size() const { return data_size_; }

 private:
  enum class Part { Size, Data, DataEnd, Trailer };
  static constexpr std::size_t kMaxSizeLine = 4096;
  static constexpr std::size_t kMaxTrailer = 65536;

  // The size line in line_ is whole.
  void take_size_line();

  Status status_ = Status::NeedMore;
  Part part_ = Part::Size;
  std::string line_;         // the chunk-size line being read
  std::int64_t left_ = 0;    // data bytes still to come of the current chunk
  bool cr_ = false;          // a CR was the last byte of the line end being read
  std::size_t trailer_ = 0;  // trailer bytes so far
  std::size_t trailer_line_ = 0;  // bytes of the trailer line being read, its CR not counted
  std::int64_t data_size_ = 0;
};

}  // namespace proxy
