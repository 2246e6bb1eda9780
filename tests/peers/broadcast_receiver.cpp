#include "peers/broadcast_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <stdexcept>

namespace peers {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

SbDatagram parse_sb(std::string bytes, double at, std::string dest) {
  SbDatagram d;
  d.at = at;
  d.dest = std::move(dest);
  d.bytes = std::move(bytes);
  const auto* b = reinterpret_cast<const unsigned char*>(d.bytes.data());
  if (d.bytes.size() < 11 || b[0] != 'S' || b[1] != 'B') return d;
  d.valid = true;
  d.type = b[2];
  d.seq = static_cast<std::uint16_t>(b[3] << 8 | b[4]);
  d.frame_id = static_cast<std::uint32_t>(b[5]) << 24 | static_cast<std::uint32_t>(b[6]) << 16 |
               static_cast<std::uint32_t>(b[7]) << 8 | b[8];
  d.total = static_cast<std::uint16_t>(b[9] << 8 | b[10]);
  d.payload = d.bytes.substr(11);
  return d;
}

std::vector<SbDatagram> of_type(const std::vector<SbDatagram>& ds, int type, const std::string& dest) {
  std::vector<SbDatagram> out;
  for (auto& d : ds)
    if (d.type == type && (dest.empty() || d.dest == dest)) out.push_back(d);
  return out;
}

// ---- frames ----

bool AssembledFrame::heads_agree() const {
  return std::all_of(heads.begin(), heads.end(), [&](const std::string& h) { return h == heads.front(); });
}

bool AssembledFrame::complete() const {
  if (!tail_total) return false;
  for (std::uint16_t i = 0; i < *tail_total; ++i)
    if (!fragments.count(i)) return false;
  return true;
}

std::string AssembledFrame::jpeg() const {
  std::string out;
  if (!tail_total) return out;
  for (std::uint16_t i = 0; i < *tail_total; ++i) {
    auto it = fragments.find(i);
    if (it == fragments.end()) return {};
    out += it->second;
  }
  return out;
}

int AssembledFrame::passes() const {
  if (!tail_total || *tail_total == 0) return 0;
  int p = INT32_MAX;
  for (std::uint16_t i = 0; i < *tail_total; ++i) {
    auto it = copies.find(i);
    p = std::min(p, it == copies.end() ? 0 : it->second);
  }
  return p;
}

int AssembledFrame::extras() const {
  int p = passes(), e = 0;
  for (auto& [seq, n] : copies)
    if (n == p + 1) ++e;
  return e;
}

bool AssembledFrame::extras_lead() const {
  int p = passes(), e = extras();
  for (auto& [seq, n] : copies)
    if ((n == p + 1) != (seq < e)) return false;
  return true;
}

void FrameAssembler::feed(const SbDatagram& d) {
  if (!d.valid) {
    ++invalid;
    return;
  }
  if (d.type != kSbData && d.type != kSbHead && d.type != kSbTail) {
    ++others;
    return;
  }
  auto [it, fresh] = frames_.try_emplace(d.frame_id);
  AssembledFrame& f = it->second;
  if (fresh) {
    f.frame_id = d.frame_id;
    order_.push_back(d.frame_id);
  }
  if (d.type == kSbHead) {
    f.heads.push_back(d.payload);
  } else if (d.type == kSbTail) {
    f.tail_total = d.total;
  } else {
    ++f.data_datagrams;
    f.seq_order.push_back(d.seq);
    if (auto old = f.fragments.find(d.seq); old != f.fragments.end() && old->second != d.payload)
      f.conflicting_copies = true;
    f.fragments[d.seq] = d.payload;
    ++f.copies[d.seq];
  }
}

std::vector<std::uint32_t> FrameAssembler::completed() const {
  std::vector<std::uint32_t> out;
  for (auto id : order_)
    if (frames_.at(id).complete()) out.push_back(id);
  return out;
}

// ---- faults ----

FaultInjector::FaultInjector(double drop_rate, std::size_t reorder_window, std::uint32_t seed)
    : drop_(drop_rate), window_(reorder_window), rng_(seed) {}

std::vector<SbDatagram> FaultInjector::pass(const SbDatagram& d) {
  std::uniform_real_distribution<double> u(0, 1);
  if (u(rng_) < drop_) {
    ++dropped;
    return {};
  }
  held_.push_back(d);
  if (held_.size() <= window_) return {};
  // One of the held datagrams, chosen at random, goes out.
  std::uniform_int_distribution<std::size_t> pick(0, held_.size() - 1);
  std::size_t i = pick(rng_);
  SbDatagram out = std::move(held_[i]);
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
  return {std::move(out)};
}

std::vector<SbDatagram> FaultInjector::flush() {
  std::shuffle(held_.begin(), held_.end(), rng_);
  std::vector<SbDatagram> out = std::move(held_);
  held_.clear();
  return out;
}

// ---- rates ----

void RateMeter::add_all(const std::vector<SbDatagram>& ds, std::optional<int> type) {
  for (auto& d : ds)
    if (!type || d.type == *type) times_.push_back(d.at);
}

std::size_t RateMeter::count(double from, double to) const {
  return static_cast<std::size_t>(
      std::count_if(times_.begin(), times_.end(), [&](double t) { return t >= from && t < to; }));
}

double RateMeter::rate(double from, double to) const {
  return to > from ? static_cast<double>(count(from, to)) / (to - from) : 0.0;
}

std::pair<double, double> RateMeter::window_extremes(double from, double to, double window) const {
  double hi = 0, lo = -1;
  for (double t = from; t + window <= to + 1e-9; t += window) {
    double r = rate(t, t + window);
    hi = std::max(hi, r);
    lo = lo < 0 ? r : std::min(lo, r);
  }
  return {hi, lo < 0 ? 0 : lo};
}

// ---- the socket ----

namespace {

int make_socket(int port, const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  int buf = 16 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SbReceiver::SbReceiver(int port, const std::string& ip, int netns_fd) {
  if (netns_fd >= 0) {
    // A socket belongs to the namespace of the thread that made it.
    std::thread maker([&] {
      if (::setns(netns_fd, CLONE_NEWNET) == 0) fd_ = make_socket(port, ip);
    });
    maker.join();
  } else {
    fd_ = make_socket(port, ip);
  }
  if (fd_ < 0) throw std::runtime_error("the broadcast receiver cannot listen on port " + std::to_string(port));
  thread_ = std::thread([this] { run(); });
}

SbReceiver::~SbReceiver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void SbReceiver::run() {
  std::vector<char> buf(70000);
  char control[256];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    for (;;) {
      iovec iov{buf.data(), buf.size()};
      sockaddr_in from{};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      double at = steady_seconds();
      std::string dest;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          char text[INET_ADDRSTRLEN] = {};
          ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
          dest = text;
        }
      SbDatagram d = parse_sb(std::string(buf.data(), static_cast<std::size_t>(n)), at, std::move(dest));
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(std::move(d));
    }
  }
}

std::vector<SbDatagram> SbReceiver::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return got_;
}

std::size_t SbReceiver::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return got_.size();
}

void SbReceiver::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  got_.clear();
}

bool SbReceiver::wait_for(const std::function<bool(const std::vector<SbDatagram>&)>& done, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done(got_)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace peers
