// Where a broadcast's datagrams go: the one UDP socket of the broadcast (not bound, so the
// system picks the source port), or a test's stand-in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace broadcast {

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  // One datagram to ip:port in one send; false when the system did not take it.
  virtual bool send_to(std::string_view datagram, const std::string& ip, int port) = 0;
  virtual void close() = 0;
};

// _build_broadcast_socket: an IPv4 UDP socket with address reuse and broadcast (either failing
// throws std::runtime_error with the system's text), a 4 MiB send buffer, type of service 0xB8
// (expedited forwarding) and time to live 4 (these three are best effort).
std::unique_ptr<DatagramTransport> _build_broadcast_socket();

}  // namespace broadcast
