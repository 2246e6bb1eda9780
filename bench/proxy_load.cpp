// Load generator for the proxy benchmark.
//   proxy_load http   --target IP:PORT [--via IP:PORT] [--name HOST:PORT] [--path P] [--conns N]
//                     [--seconds S] [--expect CODE]
//   proxy_load burst  --target IP:PORT [--via IP:PORT] [--name HOST:PORT] [--path P] [--conns N]
//                     [--rounds R]
//   proxy_load tunnel --target IP:PORT [--via IP:PORT] [--name HOST:PORT] [--path P] [--rounds R]
//   proxy_load probe  --via IP:PORT --from IP --name HOST:PORT [--path P] [--seconds S] [--pause-ms N]
//   proxy_load noread --via IP:PORT --from IP --name HOST:PORT [--path P] [--seconds S] [--every-ms N]
//                     [--rcvbuf B] [--hold S2]
//   proxy_load silent --via IP:PORT --from IP[,IP…] [--conns N] [--seconds S]
//   proxy_load hold   --via IP:PORT --from IP[,IP…] --name HOST:PORT [--conns N] [--seconds S]
// "http": N connections in parallel, each doing one request per connection (Connection: close),
// as long as S seconds last; prints requests per second and latency percentiles.
// "burst": N connections opened at the same moment, one request each, R times with a pause
// between; prints the latency percentiles, the slowest, and how many took a second or more
// (a connection attempt the server's listen queue dropped is retried after one second).
// "tunnel": downloads PATH R times, through a CONNECT tunnel of the proxy (or directly), and
// prints the throughput.
// The hostile and honest student machines of the proxy_hostile bench, each from its own
// source address (--from): "probe" asks for PATH one request after another (pausing N ms
// between them) for S seconds and prints how many were answered and the slowest; "noread"
// opens a connection every N ms for S seconds, each with a receive buffer of B bytes, sends
// its request and never reads the reply, then holds them all S2 seconds more; "silent" keeps N
// connections from each address open that send nothing, opening a new one for each that the
// proxy closes, for S seconds; "hold" opens N tunnels (CONNECT HOST:PORT, the addresses taking
// turns), then sends nothing on them for S seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

std::pair<std::string, int> split(const std::string& hp) {
  auto c = hp.rfind(':');
  return {hp.substr(0, c), std::atoi(hp.c_str() + c + 1)};
}

struct Options {
  std::string mode, target, via, name, path = "/index.html", from;
  int conns = 10, rounds = 5, expect = 200, pause_ms = 200, every_ms = 5, rcvbuf = 0;
  double seconds = 5, hold = 0;
};

std::vector<std::string> addresses(const std::string& list) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

std::optional<net::Socket> dial_from(const std::string& hp, const std::string& from, int rcvbuf = 0) {
  auto [ip, port] = split(hp);
  if (rcvbuf <= 0) return net::connect_tcp(ip, port, 10, nullptr, from);
  // The buffer must be small before the connection is made, when the window is agreed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  net::Socket s(fd);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  return s;
}


std::optional<net::Socket> dial(const std::string& hp) {
  auto [ip, port] = split(hp);
  auto s = net::connect_tcp(ip, port, 5);
  if (s) s->set_nodelay();
  return s;
}

// Reads until the peer closes; returns the bytes read (the head kept in `head` when asked).
long long read_all(net::Socket& s, std::string* head, std::vector<char>& buf) {
  long long total = 0;
  while (true) {
    ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head && head->size() < 64) head->append(buf.data(), static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
    total += n;
  }
  return total;
}

// One request on a connection of its own, as the "http" and "burst" modes send it.
struct Exchange {
  std::string request, expected, dial_to;
  explicit Exchange(const Options& o) {
    const std::string name = o.name.empty() ? o.target : o.name;
    const std::string target = o.via.empty() ? o.path : "http://" + name + o.path;
    request = "GET " + target + " HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n";
    expected = "HTTP/1.1 " + std::to_string(o.expect);
    dial_to = o.via.empty() ? o.target : o.via;
  }
  // The milliseconds it took, or a negative number when it failed.
  double run(std::vector<char>& buf) const {
    auto a = Clock::now();
    auto s = dial(dial_to);
    if (!s || s->send_all(request, 10)) return -1;
    std::string head;
    read_all(*s, &head, buf);
    if (head.rfind(expected, 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  }
};

double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, std::size_t(p * sorted.size()))];
}

int run_http(const Options& o) {
  const Exchange ex(o);
  std::atomic<long long> ok{0}, errors{0};
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(o.conns));
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::duration<double>(o.seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < o.conns; ++i) {
    ts.emplace_back([&, i] {
      std::vector<char> buf(65536);
      while (Clock::now() < until) {
        double ms = ex.run(buf);
        if (ms < 0) {
          ++errors;
          continue;
        }
        lat[static_cast<std::size_t>(i)].push_back(ms);
        ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  std::printf("rps=%.0f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f ok=%lld errors=%lld\n", ok / elapsed, percentile(all, 0.50),
              percentile(all, 0.90), percentile(all, 0.99), ok.load(), errors.load());
  return 0;
}

int run_burst(const Options& o) {
  const Exchange ex(o);
  std::vector<double> lat(static_cast<std::size_t>(o.conns) * static_cast<std::size_t>(o.rounds), -1);
  auto pause = []() noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  std::barrier start(o.conns);
  std::barrier done(o.conns, pause);
  std::vector<std::thread> ts;
  for (int i = 0; i < o.conns; ++i) {
    ts.emplace_back([&, i] {
      std::vector<char> buf(16384);
      for (int r = 0; r < o.rounds; ++r) {
        start.arrive_and_wait();
        lat[static_cast<std::size_t>(r * o.conns + i)] = ex.run(buf);
        done.arrive_and_wait();
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (double v : lat)
    if (v >= 0) all.push_back(v);
  std::sort(all.begin(), all.end());
  long long retried = std::count_if(all.begin(), all.end(), [](double v) { return v >= 1000; });
  std::printf("p50_ms=%.3f p99_ms=%.3f max_ms=%.3f retried=%lld ok=%zu errors=%zu\n", percentile(all, 0.50),
              percentile(all, 0.99), all.empty() ? 0.0 : all.back(), retried, all.size(), lat.size() - all.size());
  return 0;
}

int run_tunnel(const Options& o) {
  const std::string name = o.name.empty() ? o.target : o.name;
  const std::string get = "GET " + o.path + " HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n";
  std::vector<char> buf(262144);
  long long bytes = 0;
  double secs = 0;
  for (int r = 0; r < o.rounds; ++r) {
    auto a = Clock::now();
    auto s = dial(o.via.empty() ? o.target : o.via);
    if (!s) return 1;
    if (!o.via.empty()) {
      s->send_all("CONNECT " + name + " HTTP/1.1\r\nHost: " + name + "\r\n\r\n", 10);
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        char c;
        if (::recv(s->fd(), &c, 1, 0) != 1) return 1;
        head += c;
      }
      if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) {
        std::fprintf(stderr, "tunnel refused: %s\n", head.c_str());
        return 1;
      }
    }
    s->send_all(get, 10);
    bytes += read_all(*s, nullptr, buf);
    secs += std::chrono::duration<double>(Clock::now() - a).count();
  }
  std::printf("mbps=%.1f bytes=%lld secs=%.6f\n", bytes / secs / 1e6, bytes, secs);
  return 0;
}

std::string plain_get(const Options& o) {
  return "GET http://" + o.name + o.path + " HTTP/1.1\r\nHost: " + o.name + "\r\nConnection: close\r\n\r\n";
}

int run_probe(const Options& o) {
  const std::string request = plain_get(o);
  std::vector<double> ms;
  long long errors = 0;
  std::vector<char> buf(65536);
  const auto until = Clock::now() + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < until) {
    auto a = Clock::now();
    auto s = dial_from(o.via, o.from);
    std::string head;
    if (s && !s->send_all(request, 10)) read_all(*s, &head, buf);
    if (head.rfind("HTTP/1.1 200", 0) == 0)
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    else
      ++errors;
    std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("ok=%zu errors=%lld p50_ms=%.1f max_ms=%.1f\n", ms.size(), errors, percentile(ms, 0.5),
              ms.empty() ? 0.0 : ms.back());
  return 0;
}

int run_noread(const Options& o) {
  const std::string request = plain_get(o);
  std::vector<net::Socket> open;
  long long failed = 0;
  const auto t0 = Clock::now();
  for (auto next = t0; next < t0 + std::chrono::duration<double>(o.seconds);
       next += std::chrono::milliseconds(o.every_ms)) {
    std::this_thread::sleep_until(next);
    auto s = dial_from(o.via, o.from, o.rcvbuf);
    if (!s || ::send(s->fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      ++failed;
    if (s) open.push_back(std::move(*s));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
  std::printf("opened=%zu failed=%lld\n", open.size(), failed);
  return 0;
}

// A connection the peer has ended (or reset): readable, with nothing to read.
bool ended(const net::Socket& s) {
  char c;
  ssize_t n = ::recv(s.fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int run_silent(const Options& o) {
  std::vector<std::pair<std::string, net::Socket>> open;
  long long reopened = 0, failed = 0;
  for (const auto& ip : addresses(o.from))
    for (int i = 0; i < o.conns; ++i) {
      auto s = dial_from(o.via, ip);
      if (s) open.emplace_back(ip, std::move(*s));
      else ++failed;
    }
  const auto until = Clock::now() + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& [ip, s] : open) {
      if (!ended(s)) continue;
      auto fresh = dial_from(o.via, ip);
      if (!fresh) {
        ++failed;
        continue;
      }
      s = std::move(*fresh);
      ++reopened;
    }
  }
  std::printf("held=%zu reopened=%lld failed=%lld\n", open.size(), reopened, failed);
  return 0;
}

int run_hold(const Options& o) {
  const auto from = addresses(o.from);
  std::vector<net::Socket> held;
  for (int i = 0; i < o.conns && !from.empty(); ++i) {
    auto s = dial_from(o.via, from[static_cast<std::size_t>(i) % from.size()]);
    if (!s) continue;
    s->send_all("CONNECT " + o.name + " HTTP/1.1\r\nHost: " + o.name + "\r\n\r\n", 10);
    std::string head, chunk;
    while (head.find("\r\n\r\n") == std::string::npos && !s->recv_some(chunk, 1, 10)) head += chunk;
    if (head.rfind("HTTP/1.1 200", 0) == 0) held.push_back(std::move(*s));
  }
  std::printf("established=%zu\n", held.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  std::size_t closed = 0;
  for (auto& s : held) closed += ended(s) ? 1 : 0;
  std::printf("closed_by_proxy=%zu\n", closed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  net::ignore_sigpipe();
  net::raise_fd_limit();
  Options o;
  if (argc < 2) return 2;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--target") o.target = v;
    else if (k == "--via") o.via = v;
    else if (k == "--name") o.name = v;
    else if (k == "--path") o.path = v;
    else if (k == "--conns") o.conns = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--rounds") o.rounds = std::atoi(v.c_str());
    else if (k == "--expect") o.expect = std::atoi(v.c_str());
    else if (k == "--from") o.from = v;
    else if (k == "--pause-ms") o.pause_ms = std::atoi(v.c_str());
    else if (k == "--every-ms") o.every_ms = std::atoi(v.c_str());
    else if (k == "--rcvbuf") o.rcvbuf = std::atoi(v.c_str());
    else if (k == "--hold") o.hold = std::atof(v.c_str());
    else return 2;
  }
  if (o.mode == "http") return run_http(o);
  if (o.mode == "burst") return run_burst(o);
  if (o.mode == "tunnel") return run_tunnel(o);
  if (o.mode == "probe") return run_probe(o);
  if (o.mode == "noread") return run_noread(o);
  if (o.mode == "silent") return run_silent(o);
  if (o.mode == "hold") return run_hold(o);
  return 2;
}
