// libFuzzer target for the reply framing of plain requests. The first byte chooses how the rest
// is cut into pieces and whether the request was HEAD. The reply passed on piece by piece must
// equal the reply passed on at once and end at the same byte; passed on once more, it must not
// change (it is already as the proxy reads it); and once a final head has been taken apart,
// every head line passed on ends in CR LF, the final head says "Connection: close" and never
// carries a Content-Length beside a Transfer-Encoding.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/reply_framing.h"

namespace {

struct Passed {
  std::string out;
  bool complete = false, refused = false;
  int status = 0;
};

Passed pass(std::string_view in, bool head_request, std::size_t step) {
  proxy::ReplyFramer f(head_request);
  Passed p;
  for (std::size_t at = 0; at < in.size(); at += step) p.out += f.feed(in.substr(at, step));
  p.complete = f.complete();
  p.refused = f.refused();
  p.status = f.status();
  p.out += f.finish();
  return p;
}

bool starts_without_case(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// The heads at the start of `out`, up to the final one.
void check_heads(std::string_view out) {
  std::size_t at = 0;
  while (true) {
    std::size_t end = out.find("\r\n\r\n", at);
    if (end == std::string_view::npos) std::abort();
    std::string_view head = out.substr(at, end + 4 - at);
    bool length = false, coding = false;
    for (std::size_t i = 0; i < head.size();) {
      std::size_t nl = head.find('\n', i);
      if (nl == 0 || head[nl - 1] != '\r') std::abort();  // a bare LF
      std::string_view line = head.substr(i, nl + 1 - i);
      length = length || starts_without_case(line, "content-length:");
      coding = coding || starts_without_case(line, "transfer-encoding:");
      i = nl + 1;
    }
    if (proxy::reply_status(head) >= 200) {
      if (head.size() < 21 || head.substr(head.size() - 21) != "Connection: close\r\n\r\n" || (length && coding))
        std::abort();
      return;
    }
    at = end + 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = data[0] & 0x80;
  const std::size_t step = 1 + (data[0] & 0x7f) % 41;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Passed whole = pass(in, head_request, in.size() + 1);
  Passed pieces = pass(in, head_request, step);
  if (whole.out != pieces.out || whole.complete != pieces.complete || whole.refused != pieces.refused ||
      whole.status != pieces.status)
    std::abort();
  if ((whole.complete && whole.status == 0) || (whole.complete && whole.refused)) std::abort();
  // (A head written out grows by at most 2/3 and "Connection: close": well within its limit.)
  if (in.size() <= 32768 && pass(whole.out, head_request, whole.out.size() + 1).out != whole.out) std::abort();
  if (whole.status >= 200 && !whole.refused) check_heads(whole.out);
  return 0;
}
