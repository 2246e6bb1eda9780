// The proxy's host resolver: one IP address text per host name, through a positive cache,
// a negative cache and a lookup gate that is never waited on, so that slow lookups hold at
// most SB_PROXY_DNS_WORKERS connection threads. The process shares one resolver
// (`_sb_resolve_host`); tests build their own with a stub lookup and clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/failure.h"
#include "text/pyjson.h"

namespace proxy {

// The resolver counters, in the order the statistics report them.
struct DnsStats {
  std::int64_t hit = 0, miss = 0, fail = 0, busy = 0, stale = 0, neg = 0, running = 0;
  text::Json to_json() const;
};

struct LookupEntry {
  int family = 0;        // AF_INET, AF_INET6 …
  std::string address;   // empty when the entry has none
};

// One address lookup of a host name for stream sockets, any family. Throws SbFailure of
// kind AddrLookup (the name does not exist) or Lookup (the name codec failed).
using LookupFn = std::function<std::vector<LookupEntry>(const std::string& host)>;
std::vector<LookupEntry> system_lookup(const std::string& host);

struct ResolverSettings {
  std::int64_t workers = 8;   // SB_PROXY_DNS_WORKERS
  std::int64_t ttl = 300;     // SB_PROXY_DNS_TTL
  std::int64_t neg_ttl = 60;  // SB_PROXY_DNS_NEG_TTL
  bool aaaa_fail = true;      // SB_PROXY_DNS_AAAA_FAIL
  static ResolverSettings from_constants();
};

class HostResolver {
 public:
  static constexpr std::size_t PRUNE_AT = 512;

  explicit HostResolver(ResolverSettings settings = ResolverSettings::from_constants(), LookupFn lookup = {},
                        std::function<double()> clock = {}, std::function<bool()> ipv6_probe = {});
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // One address text for `host` (IPv4 preferred). Throws SbFailure InvalidArgument "空域名",
  // SbDnsBusy or SbDnsFail. The port takes no part.
  std::string resolve(const std::string& host, int port = 0);
  DnsStats stats() const;
  // Whether this machine has a usable (global) IPv6 address; probed once.
  bool has_ipv6();
  const ResolverSettings& settings() const { return settings_; }
  std::size_t cache_size() const;
  std::size_t neg_size() const;

 private:
  struct Positive {
    double expiry;
    std::vector<std::string> addresses;
  };
  struct Negative {
    double expiry;
    std::string reason;
  };
  bool try_take_permit();
  void give_permit();
  void count(std::int64_t DnsStats::*field, std::int64_t delta = 1);
  std::string lookup_and_store(const std::string& host, const std::string& key, double now);

  ResolverSettings settings_;
  LookupFn lookup_;
  std::function<double()> clock_;
  std::function<bool()> ipv6_probe_;
  mutable std::mutex lock_;       // _SB_DNS_LOCK: both maps
  std::map<std::string, Positive> cache_;
  std::map<std::string, Negative> neg_;
  mutable std::mutex stat_lock_;  // _SB_DNS_STAT_LOCK
  DnsStats stat_;
  std::atomic<std::int64_t> permits_;
  std::atomic<int> has_ipv6_{-1};
};

// The process-wide resolver, made (and the name codec warmed) on first use.
HostResolver& process_resolver();

std::string _sb_resolve_host(const std::string& host, int port = 0);
DnsStats _sb_dns_stat();
// True when the text is an address literal (parse_ip_literal: the classic IPv4 forms, IPv6).
bool _sb_is_ip_literal(const std::string& host);
bool _sb_has_ipv6();
// The short reason a failure is remembered by in the negative cache.
std::string _sb_neg_reason(const std::exception& e);

// Wall-clock seconds since the epoch, with fraction.
double wall_time();

}  // namespace proxy
