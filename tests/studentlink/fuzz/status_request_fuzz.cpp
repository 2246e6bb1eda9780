// libFuzzer target for the status server's first request: what a student machine sends on
// TCP 5000, read the way the server reads it (reads of up to 4096 bytes, accumulated until a
// request word, "STATUS:" or a line end has come) and the status report's state word. The
// first byte chooses how the bytes are cut into the reads; the rest is what comes. The text
// read must be valid UTF-8, hold no more than the server reads (8192 bytes and one read), and
// stop at the first read that completes a request.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "studentlink/status_server.h"
#include "text/pytext.h"

namespace {

std::string decoded(const std::string& bytes) { return text::utf8_encode(text::utf8_decode(bytes)); }

bool complete(const std::string& text) {
  return text.find("SUBMIT_HOMEWORK") != std::string::npos || text.find("GET_HOMEWORK_SETTINGS") != std::string::npos ||
         text.find("STATUS:") != std::string::npos || text.find('\n') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] * 17 % 4096;
  // At most 64 pieces: many more would fill the socket's buffer.
  const std::string input(reinterpret_cast<const char*>(data) + 1, std::min(size - 1, 64 * step));
  // One packet per read: the pieces arrive as the cut says.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  for (std::size_t pos = 0; pos < input.size(); pos += step)
    if (::send(sv[1], input.data() + pos, std::min(step, input.size() - pos), MSG_NOSIGNAL) < 0) std::abort();
  ::shutdown(sv[1], SHUT_WR);
  net::Socket server_side(sv[0]);
  const std::string got = studentlink::recv_first_request(server_side, 5, 1);
  ::close(sv[1]);

  // The same walk, the simple way: whole pieces until one completes the request.
  std::string expected;
  for (std::size_t pos = 0; pos < input.size(); pos += step) {
    expected += input.substr(pos, step);
    if (complete(decoded(expected)) || expected.size() >= 8192) break;
  }
  if (got != decoded(expected) || !text::utf8_valid(got)) std::abort();
  if (got.find("STATUS:") != std::string::npos) studentlink::status_report_connected(got);
  return 0;
}
