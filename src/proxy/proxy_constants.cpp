/*
 * Builds the proxy's settings from environment variables, each with a default and a lower bound.
 * The set is read on first use and then shared unchanged by the whole process. Only the connection
 * limit can move later: it lives in a separate atomic that starts from the settings and is held to
 * the same bounds whenever it is replaced.
 */
#include "proxy/proxy_constants.h"

#include <atomic>

#include "text/env.h"
#include "text/pytext.h"

namespace proxy {

using env::_sb_env_float;
using env::_sb_env_int;
using env::at_least;
using env::at_most;

ProxyConstants ProxyConstants::from_env() {
  ProxyConstants c;
  // The ceiling is applied first and the floor last: 5000 becomes 800, and 3 becomes 16.
  c.SB_PROXY_MAX_CONN = at_least(at_most(_sb_env_int("SB_PROXY_MAX_CONN", 600), c.SB_PROXY_MAX_CONN_CEILING), 16);
  c.SB_PROXY_MAX_PER_IP = at_least(_sb_env_int("SB_PROXY_MAX_PER_IP", 48), 4);
  c.SB_PROXY_BACKLOG = at_least(_sb_env_int("SB_PROXY_BACKLOG", 128), 16);
  c.SB_PROXY_HEADER_TIMEOUT = at_least(_sb_env_int("SB_PROXY_HEADER_TIMEOUT", 5), 2);
  c.SB_PROXY_UPSTREAM_TIMEOUT = at_least(_sb_env_int("SB_PROXY_UPSTREAM_TIMEOUT", 15), 2);
  c.SB_PROXY_TUNNEL_IDLE = at_least(_sb_env_int("SB_PROXY_TUNNEL_IDLE", 60), 10);
  c.SB_PROXY_RELAY_TICK = at_least(_sb_env_float("SB_PROXY_RELAY_TICK", 0.5), 0.1);
  c.SB_PROXY_CHUNK = at_least(_sb_env_int("SB_PROXY_CHUNK", 65536), 4096);
  c.SB_PROXY_MAX_BODY = at_least(_sb_env_int("SB_PROXY_MAX_BODY", 8388608), 65536);
  c.SB_PROXY_CLIENT_TIMEOUT = at_least(_sb_env_int("SB_PROXY_CLIENT_TIMEOUT", 30), 5);
  c.SB_PROXY_DNS_WORKERS = at_least(_sb_env_int("SB_PROXY_DNS_WORKERS", 8), 1);
  c.SB_PROXY_DNS_TTL = at_least(_sb_env_int("SB_PROXY_DNS_TTL", 300), 0);
  c.SB_PROXY_DNS_NEG_TTL = at_least(_sb_env_int("SB_PROXY_DNS_NEG_TTL", 60), 0);
  // Zero and negative numbers turn this off; any positive number turns it on.
  c.SB_PROXY_DNS_AAAA_FAIL = at_least(_sb_env_int("SB_PROXY_DNS_AAAA_FAIL", 1), 0) != 0;
  c.SB_PROXY_CONN_MAXLIFE = at_least(_sb_env_int("SB_PROXY_CONN_MAXLIFE", 600), 0);
  c.SB_PROXY_EVENT_KEEP = at_least(_sb_env_int("SB_PROXY_EVENT_KEEP", 400), 50);
  c.SB_PROXY_PANEL_MS = at_least(_sb_env_int("SB_PROXY_PANEL_MS", 500), 100);
  c.SB_PROXY_PANEL_LINES = at_least(_sb_env_int("SB_PROXY_PANEL_LINES", 30), 10);
  c.SB_PROXY_PANEL_KEEP = at_least(_sb_env_int("SB_PROXY_PANEL_KEEP", 400), 100);
  c.SB_PROXY_PANEL_TREE_ROWS = at_least(_sb_env_int("SB_PROXY_PANEL_TREE_ROWS", 10), 3);
  c.SB_PROXY_STAT_SEC = at_least(_sb_env_int("SB_PROXY_STAT_SEC", 10), 0);
  c.SB_PROXY_VERBOSE = env::on_words("SB_PROXY_VERBOSE");
  c.SB_PROXY_CONNECT_PORTS = env::_sb_env_str("SB_PROXY_CONNECT_PORTS", "443");
  c.SB_PROXY_MAX_BODY_TOTAL = at_least(_sb_env_int("SB_PROXY_MAX_BODY_TOTAL", 67108864), 65536);
  return c;
}

// Separators become blanks before the split, so "443;8443,70000" gives 443 and 8443, with 70000
// dropped as out of range. Order and duplicates are kept, and the result is empty when no entry is
// valid.
std::vector<int> ProxyConstants::connect_ports() const {
  std::vector<int> out;
  std::string s = SB_PROXY_CONNECT_PORTS;
  for (char& ch : s)
    if (ch == ',' || ch == ';' || ch == '\t') ch = ' ';
  for (const std::string& part : text::split(s, " ")) {
    auto v = text::parse_int(part);
    if (v && *v > 0 && *v <= 65535) out.push_back(static_cast<int>(*v));
  }
  return out;
}

const ProxyConstants& proxy_constants() {
  // A local static is initialised once even when several threads arrive together. Later changes to
  // the environment have no effect.
  static const ProxyConstants c = ProxyConstants::from_env();
  return c;
}

namespace {
std::atomic<std::int64_t>& max_conn_slot() {
  static std::atomic<std::int64_t> v{proxy_constants().SB_PROXY_MAX_CONN};
  return v;
}
}  // namespace

// Relaxed order is enough because no other data is published through this number.
std::int64_t current_max_conn() { return max_conn_slot().load(std::memory_order_relaxed); }

void set_max_conn(std::int64_t value) {
  const auto& c = proxy_constants();
  max_conn_slot().store(at_least(at_most(value, c.SB_PROXY_MAX_CONN_CEILING), 16), std::memory_order_relaxed);
}

}  // namespace proxy
