// What a student machine sends when it uploads homework, read as plain text: the upload header
// (a length field, ":" and a JSON object), the folder line and the item headers of a folder
// tree, and the relative paths those name. Everything here is bounded and works on whatever
// pieces the connection delivers; the exchange itself is in upload.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/pyjson.h"

namespace homework {

// Longest upload header, and longest folder line or item header, in bytes.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxLineBytes = 16 * 1024;
// Largest file size a header may announce (1 TiB).
constexpr std::int64_t kMaxUploadSize = std::int64_t(1) << 40;

// Gathers the upload header. It is complete once a ":" has come and the JSON text after the
// first ":" is a whole JSON value (or can no longer become one); a header cut into several
// pieces by the network reads the same as one that came at once.
class UploadHeaderReader {
 public:
  enum class State {
    NeedMore,     // not complete yet
    Done,         // complete: json() holds the value (not necessarily an object)
    NoSeparator,  // the stream ended (or the limit was reached) without a ":"
    BadJson,      // the JSON text is no JSON (json_error() says why)
    NotUtf8,      // the bytes are no UTF-8 text
  };

  // Adds the next piece; the state after it. Once the state is no longer NeedMore, further
  // pieces change nothing.
  State feed(std::string_view bytes);
  // The peer ended its side: the final state.
  State finish();
  State state() const { return state_; }

  const std::string& text() const { return buf_; }  // every byte gathered
  std::string length_field() const;                 // before the first ":"
  std::string json_text() const;                    // after it
  const text::Json& json() const { return json_; }
  const std::string& json_error() const { return json_error_; }

 private:
  State judge(bool at_end);
  std::string buf_;
  State state_ = State::NeedMore;
  text::Json json_;
  std::string json_error_;
};

// True when the text is valid UTF-8 up to an incomplete sequence at its very end (which the
// next piece may complete).
bool utf8_valid_prefix(std::string_view s);

// One item header of a folder upload, trimmed.
struct ItemHeader {
  enum class Kind { Complete, Dir, File, Bad } kind = Kind::Bad;
  std::string path;         // Dir and File: the relative path as sent
  std::string size_text;    // File: the text after the first ":"
  std::optional<std::int64_t> size;  // File: the size, when it is a whole number from 0 to kMaxUploadSize
};
ItemHeader parse_item_header(std::string_view line);

// The components of a relative path of a folder item ("\" and "/" both separate; empty and
// "." components dropped; characters a file name cannot hold made "_"). Nothing when the path
// could leave the submission's folder or is unusable: it begins with a separator, holds ":",
// a NUL or a ".." component.
std::optional<std::vector<std::string>> safe_relative_path(std::string_view path);

// A name component with every character that no file name should hold (\ / : * ? " < > |
// and control characters) made "_".
std::string safe_component(std::string_view name);

// The size limit as the replies write it: the shortest decimal that reads back as the same
// number, with at least one digit after the point ("10.0", "2.5").
std::string limit_text(double megabytes);

}  // namespace homework
