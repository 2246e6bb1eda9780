// libFuzzer target for the reply framing of plain requests. The first byte chooses how the rest
// is cut into pieces and whether the request was HEAD; the reply passed on piece by piece must
// equal the reply passed on at once, end at the same byte, and say "Connection: close" once a
// head has been taken apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/reply_framing.h"

namespace {

struct Passed {
  std::string out;
  bool complete = false;
  int status = 0;
};

Passed pass(std::string_view in, bool head_request, std::size_t step) {
  proxy::ReplyFramer f(head_request);
  Passed p;
  for (std::size_t at = 0; at < in.size(); at += step) p.out += f.feed(in.substr(at, step));
  p.complete = f.complete();
  p.status = f.status();
  p.out += f.finish();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = data[0] & 0x80;
  const std::size_t step = 1 + (data[0] & 0x7f) % 41;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Passed whole = pass(in, head_request, in.size() + 1);
  Passed pieces = pass(in, head_request, step);
  if (whole.out != pieces.out || whole.complete != pieces.complete || whole.status != pieces.status) std::abort();
  if (whole.status != 0 && whole.out.find("Connection: close\r\n\r\n") == std::string::npos) std::abort();
  if (whole.complete && whole.status == 0) std::abort();
  return 0;
}
