// Load generator for the proxy benchmark.
//   proxy_load http   --target IP:PORT [--via IP:PORT] [--name HOST:PORT] [--path P] [--conns N]
//                     [--seconds S] [--expect CODE]
//   proxy_load burst  --target IP:PORT [--via IP:PORT] [--name HOST:PORT] [--path P] [--conns N]
//                     [--rounds R]
//   proxy_load tunnel --target IP:PORT [--via IP:PORT] [--name HOST:PORT] [--path P] [--rounds R]
// "http": N connections in parallel, each doing one request per connection (Connection: close),
// as long as S seconds last; prints requests per second and latency percentiles.
// "burst": N connections opened at the same moment, one request each, R times with a pause
// between; prints the latency percentiles, the slowest, and how many took a second or more
// (a connection attempt the server's listen queue dropped is retried after one second).
// "tunnel": downloads PATH R times, through a CONNECT tunnel of the proxy (or directly), and
// prints the throughput.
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
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode, target, via, name, path = "/index.html";
  int conns = 10, rounds = 5, expect = 200;
  double seconds = 5;
};

std::pair<std::string, int> split(const std::string& hp) {
  auto c = hp.rfind(':');
  return {hp.substr(0, c), std::atoi(hp.c_str() + c + 1)};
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
    else return 2;
  }
  if (o.mode == "http") return run_http(o);
  if (o.mode == "burst") return run_burst(o);
  if (o.mode == "tunnel") return run_tunnel(o);
  return 2;
}
