// The records the proxy engine hands to its readers: the monitor panel of the console and
// the status file of the proxy worker. Each has to_json() with its keys in the order the
// status file and the panel expect.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "proxy/resolver.h"
#include "text/pyjson.h"

namespace proxy {

// One proxy event: time, kind ("http", "tunnel", "error"), student address ("?" when none),
// detail, status, bytes, duration (seconds, or none).
struct ProxyEventRecord {
  double time = 0;
  std::string kind, ip, detail, status;
  std::int64_t bytes = 0;
  std::optional<double> cost;
  text::Json to_json() const;  // an array of the seven fields
};

// The admission counters of the connection server ("refused": connections closed unserved;
// "evicted": connections closed to make room at a cap; "waited": connections that waited for
// a slot, at the whole-server cap or at their machine's own).
struct QuotaStatsRecord {
  std::int64_t active = 0, peak = 0, refused = 0, evicted = 0, waited = 0, served = 0, errors = 0, ips = 0;
  text::Json to_json() const;
};

// One student's totals; snapshot rows carry their open connections in `conn` and `ip`.
struct StudentTrafficRecord {
  std::int64_t reqs = 0, bytes = 0;
  double last_t = 0;
  std::int64_t conn = 0;
  std::string target, status, kind;
  std::string ip;
  text::Json to_json(bool with_ip = true) const;
};

// The totals snapshot of one TeacherProxyServer.
struct TrafficStatsRecord {
  QuotaStatsRecord quota;
  std::int64_t reqs = 0, bytes = 0, fails = 0;
  DnsStats dns;
  bool running = false;
  std::map<std::string, std::int64_t> inflight;
  std::optional<double> since;
  std::optional<std::int64_t> port;
  std::optional<std::string> host;
  std::int64_t pending = 0;
  text::Json to_json() const;
};

}  // namespace proxy
