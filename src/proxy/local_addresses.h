// The addresses of the machine the proxy runs on (the teacher's machine): every address of its
// network interfaces, read again as soon as the kernel reports that one came or went. The
// proxy never connects a student to any of them, on any port: through them a student would
// reach the console's own servers with the teacher's machine as the source.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "proxy/ip_address.h"

namespace proxy {

class LocalAddresses {
 public:
  LocalAddresses();
  ~LocalAddresses();
  LocalAddresses(const LocalAddresses&) = delete;
  LocalAddresses& operator=(const LocalAddresses&) = delete;

  // True when `a` (or the IPv4 address an IPv6 form stands for) is an address of one of the
  // machine's interfaces now. Safe on any thread.
  bool contains(const IpAddress& a);

 private:
  void refresh_locked();

  std::mutex mu_;
  int watch_fd_ = -1;  // netlink: address changes; -1 when it could not be opened
  bool stale_ = true;
  std::chrono::steady_clock::time_point read_at_{};
  std::vector<IpAddress> addrs_;
};

// The process's one list (the machine's addresses are the same for every proxy object).
LocalAddresses& local_addresses();

// Never a destination of the proxy: the loopback, unspecified and link-local ranges, and every
// address of this machine's interfaces.
bool is_own_machine(const IpAddress& a);

}  // namespace proxy
