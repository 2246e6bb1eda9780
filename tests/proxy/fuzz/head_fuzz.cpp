// libFuzzer target for the request-head reader. The first byte chooses how the rest is cut
// into pieces; the head read piece by piece must equal the head read at once, and a head the
// reader accepts must respect its limits and hold no line ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/http_head.h"

using proxy::RequestHeadParser;

namespace {

struct Result {
  RequestHeadParser::Status st;
  std::size_t used;
  RequestHeadParser parser;
};

Result run(std::string_view data, std::size_t step, const proxy::HeadLimits& lim) {
  Result r{RequestHeadParser::Status::NeedMore, 0, RequestHeadParser(lim)};
  while (r.st == RequestHeadParser::Status::NeedMore && r.used < data.size()) {
    std::size_t n = 0;
    r.st = r.parser.feed(data.substr(r.used, step), &n);
    r.used += n;
    if (n == 0 && r.st == RequestHeadParser::Status::NeedMore) std::abort();  // no progress
  }
  return r;
}

bool clean(const std::string& s) { return s.find('\r') == std::string::npos && s.find('\n') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const proxy::HeadLimits lim{256, 1024, 8};
  std::size_t step = 1 + data[0] % 37;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Result whole = run(input, input.size() + 1, lim);
  Result pieces = run(input, step, lim);
  if (whole.st != pieces.st) std::abort();
  if (whole.st == RequestHeadParser::Status::Error) {
    if (whole.parser.error_code() != pieces.parser.error_code()) std::abort();
    return 0;
  }
  if (whole.st != RequestHeadParser::Status::Done) return 0;
  if (whole.used != pieces.used || whole.used > input.size() || whole.used > lim.max_head) std::abort();
  const auto& a = whole.parser.head();
  const auto& b = pieces.parser.head();
  if (a.method != b.method || a.target != b.target || a.version != b.version || a.headers.size() != b.headers.size())
    std::abort();
  if (a.headers.size() > lim.max_headers || !proxy::is_token(a.method) || a.target.empty()) std::abort();
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    const auto& h = a.headers[i];
    if (h.name != b.headers[i].name || h.value != b.headers[i].value) std::abort();
    if (!proxy::is_token(h.name) || !clean(h.value) || h.value.size() > lim.max_head) std::abort();
  }
  return 0;
}
