// libFuzzer target for the replies a student machine's file receiver gives to an archive (TCP
// 8890): the ready reply (_recv_handshake) and the reply lines ("ACK n", "ARCHIVE_OK" ...,
// _recv_line, with the bytes behind a line kept for the next). The first byte chooses the
// reader and how the bytes are cut into reads; the rest is what the machine sends. The ready
// reply must be valid UTF-8 without blanks around it; the lines must be exactly the stream's
// lines, trimmed and in order, until the reader gives up with its error.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filesend/archive_stream.h"
#include "text/pytext.h"

namespace {

// A connection whose peer has sent `input` and closed: as packets of `step` bytes, one per
// read (SEQPACKET), or as one stream.
net::Socket peer_sent(const std::string& input, std::size_t step, bool packets) {
  int sv[2];
  if (::socketpair(AF_UNIX, (packets ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (!packets) step = std::max<std::size_t>(input.size(), 1);
  for (std::size_t pos = 0; pos < input.size(); pos += step)
    if (::send(sv[1], input.data() + pos, std::min(step, input.size() - pos), MSG_NOSIGNAL) < 0) std::abort();
  ::close(sv[1]);
  return net::Socket(sv[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 61;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    // At most 64 pieces: many more would fill the socket's buffer.
    net::Socket s = peer_sent(input.substr(0, 64 * step), step, true);
    const std::string reply = filesend::_recv_handshake(s, 1, 1);
    if (!text::utf8_valid(reply) || reply != text::strip(reply) || reply.size() > 128 * 3) std::abort();
    return 0;
  }
  net::Socket s = peer_sent(input, step, false);
  std::string carry;
  std::size_t pos = 0;
  while (true) {
    std::string line;
    try {
      line = filesend::_recv_line(s, 1, &carry);
    } catch (const filesend::ArchiveError&) {
      return 0;
    }
    const std::size_t nl = input.find('\n', pos);
    if (nl == std::string::npos) std::abort();  // a line that never ended
    const std::string want = input.substr(pos, nl - pos);
    if (!text::utf8_valid(want) || line != text::strip(want)) std::abort();
    pos = nl + 1;
  }
}
