// The proxy's tunables. The console and the proxy worker read the same environment variables
// the same way when they start; after that the values do not change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace proxy {

struct ProxyConstants {
  std::int64_t SB_PROXY_MAX_CONN_CEILING = 800;
  std::int64_t SB_PROXY_MAX_CONN = 600;
  std::int64_t SB_PROXY_MAX_PER_IP = 48;
  std::int64_t SB_PROXY_BACKLOG = 128;
  std::int64_t SB_PROXY_HEADER_TIMEOUT = 5;
  std::int64_t SB_PROXY_UPSTREAM_TIMEOUT = 15;
  std::int64_t SB_PROXY_TUNNEL_IDLE = 60;
  double SB_PROXY_RELAY_TICK = 0.5;
  std::int64_t SB_PROXY_CHUNK = 65536;
  std::int64_t SB_PROXY_MAX_BODY = 8388608;
  std::int64_t SB_PROXY_CLIENT_TIMEOUT = 30;
  std::int64_t SB_PROXY_DNS_WORKERS = 8;
  std::int64_t SB_PROXY_DNS_TTL = 300;
  std::int64_t SB_PROXY_DNS_NEG_TTL = 60;
  bool SB_PROXY_DNS_AAAA_FAIL = true;
  std::int64_t SB_PROXY_CONN_MAXLIFE = 600;
  std::int64_t SB_PROXY_EVENT_KEEP = 400;
  std::int64_t SB_PROXY_PANEL_MS = 500;
  std::int64_t SB_PROXY_PANEL_LINES = 30;
  std::int64_t SB_PROXY_PANEL_KEEP = 400;
  std::int64_t SB_PROXY_PANEL_TREE_ROWS = 10;
  std::int64_t SB_PROXY_STAT_SEC = 10;
  bool SB_PROXY_VERBOSE = false;
  // Ports that CONNECT may reach on a public destination (private destinations: any port).
  std::string SB_PROXY_CONNECT_PORTS = "443";
  // Request bodies held in memory at once, all requests together (over it: 503).
  std::int64_t SB_PROXY_MAX_BODY_TOTAL = 67108864;

  // SB_PROXY_CONNECT_PORTS as numbers (entries separated by commas or blanks; others dropped).
  std::vector<int> connect_ports() const;

  // Reads every row from the environment, in table order, with its bounds.
  static ProxyConstants from_env();
};

// The values read once at start-up (from_env() on first use).
const ProxyConstants& proxy_constants();

// The connection limit in force. It starts as SB_PROXY_MAX_CONN; the proxy worker's
// --max-conn replaces it (bounded to 16..SB_PROXY_MAX_CONN_CEILING) before its proxy starts.
// The connection server reads it at every admission.
std::int64_t current_max_conn();
void set_max_conn(std::int64_t value);

}  // namespace proxy
