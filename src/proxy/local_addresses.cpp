#include "proxy/local_addresses.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace proxy {

LocalAddresses::LocalAddresses() {
  // The kernel tells every member of these groups when an address is added or removed.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
    watch_fd_ = fd;
  else
    ::close(fd);
}

LocalAddresses::~LocalAddresses() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

void LocalAddresses::refresh_locked() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;  // the old list stays; the next question tries again
  std::vector<IpAddress> found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    IpAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.family = AF_INET;
      std::memcpy(a.b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.family = AF_INET6;
      std::memcpy(a.b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    found.push_back(a);
  }
  ::freeifaddrs(list);
  addrs_ = std::move(found);
  stale_ = false;
  read_at_ = std::chrono::steady_clock::now();
}

bool LocalAddresses::contains(const IpAddress& a) {
  std::lock_guard<std::mutex> lk(mu_);
  if (watch_fd_ >= 0) {
    char buf[8192];
    while (true) {
      const ssize_t n = ::recv(watch_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {  // a change, or changes lost in an overflow
        stale_ = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  } else if (std::chrono::steady_clock::now() - read_at_ > std::chrono::seconds(1)) {
    stale_ = true;  // no change notices: read again at most once a second
  }
  if (stale_) refresh_locked();
  const auto v4 = a.embedded_v4();
  for (const auto& own : addrs_)
    if (own == a || (v4 && own == *v4)) return true;
  return false;
}

LocalAddresses& local_addresses() {
  // Never destroyed: connection threads may still ask while the process ends.
  static LocalAddresses* list = new LocalAddresses;
  return *list;
}

bool is_own_machine(const IpAddress& a) { return ip_is_machine_local(a) || local_addresses().contains(a); }

}  // namespace proxy
