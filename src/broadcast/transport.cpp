#include "broadcast/transport.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "net/socket.h"

namespace broadcast {

namespace {

class UdpBroadcastSocket final : public DatagramTransport {
 public:
  explicit UdpBroadcastSocket(net::Socket s) : s_(std::move(s)) {}
  bool send_to(std::string_view datagram, const std::string& ip, int port) override {
    return !net::udp_send_to(s_, datagram, ip, port);
  }
  void close() override { s_.close(); }

 private:
  net::Socket s_;
};

void set_int(int fd, int level, int option, int value, const char* what, bool required) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0 && required)
    throw std::runtime_error(std::string(what) + ": " + net::error_text(errno));
}

}  // namespace

std::unique_ptr<DatagramTransport> _build_broadcast_socket() {
  net::IoError err;
  auto s = net::udp_socket("", -1, &err);
  if (!s) throw std::runtime_error(err.message.empty() ? net::error_text(err.code) : err.message);
  set_int(s->fd(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR", true);
  set_int(s->fd(), SOL_SOCKET, SO_BROADCAST, 1, "SO_BROADCAST", true);
  set_int(s->fd(), SOL_SOCKET, SO_SNDBUF, 4194304, "SO_SNDBUF", false);
  set_int(s->fd(), IPPROTO_IP, IP_TOS, 184, "IP_TOS", false);
  set_int(s->fd(), IPPROTO_IP, IP_TTL, 4, "IP_TTL", false);
  return std::make_unique<UdpBroadcastSocket>(std::move(*s));
}

}  // namespace broadcast
