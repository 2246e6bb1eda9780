#include "proxy/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "proxy/idna.h"
#include "proxy/ip_address.h"
#include "proxy/proxy_constants.h"
#include "net/socket.h"
#include "text/pytext.h"

namespace proxy {

double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

text::Json DnsStats::to_json() const {
  text::Json j = text::Json::object();
  j["hit"] = hit;
  j["miss"] = miss;
  j["fail"] = fail;
  j["busy"] = busy;
  j["stale"] = stale;
  j["neg"] = neg;
  j["running"] = running;
  return j;
}

ResolverSettings ResolverSettings::from_constants() {
  const auto& c = proxy_constants();
  return {c.SB_PROXY_DNS_WORKERS, c.SB_PROXY_DNS_TTL, c.SB_PROXY_DNS_NEG_TTL, c.SB_PROXY_DNS_AAAA_FAIL};
}

namespace {

std::string sockaddr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    std::string t = buf;
    if (s6->sin6_scope_id) t += "%" + std::to_string(s6->sin6_scope_id);
    return t;
  }
  return buf;
}

std::vector<LookupEntry> getaddrinfo_entries(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string msg = rc == EAI_SYSTEM ? net::error_text(errno) : ::gai_strerror(rc);
    throw SbFailure(FailKind::AddrLookup, "[Errno " + std::to_string(rc) + "] " + msg, 0, "gaierror");
  }
  std::vector<LookupEntry> out;
  for (addrinfo* p = res; p; p = p->ai_next)
    out.push_back({p->ai_family, p->ai_addr ? sockaddr_text(p->ai_addr) : std::string()});
  ::freeaddrinfo(res);
  return out;
}

bool probe_ipv6() {
  try {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return false;
    for (const auto& e : getaddrinfo_entries(name, AF_INET6)) {
      std::string a = text::ascii_lower(e.address.substr(0, e.address.find('%')));
      if (a.empty() || a == "::1") continue;
      std::string head = a.substr(0, 4);
      if (head == "fe80" || head == "fe90" || head == "fea0" || head == "feb0") continue;
      return true;
    }
  } catch (...) {
  }
  return false;
}

}  // namespace

std::vector<LookupEntry> system_lookup(const std::string& host) {
  auto ascii = idna_ascii(host);
  if (!ascii) throw SbFailure(FailKind::Lookup, "encoding with 'idna' codec failed", 0, "UnicodeError");
  return getaddrinfo_entries(*ascii, AF_UNSPEC);
}

HostResolver::HostResolver(ResolverSettings settings, LookupFn lookup, std::function<double()> clock,
                           std::function<bool()> ipv6_probe)
    : settings_(settings),
      lookup_(lookup ? std::move(lookup) : LookupFn(system_lookup)),
      clock_(clock ? std::move(clock) : std::function<double()>(wall_time)),
      ipv6_probe_(ipv6_probe ? std::move(ipv6_probe) : std::function<bool()>(probe_ipv6)),
      permits_(settings.workers) {}

void HostResolver::count(std::int64_t DnsStats::*field, std::int64_t delta) {
  std::lock_guard<std::mutex> g(stat_lock_);
  stat_.*field += delta;
}

DnsStats HostResolver::stats() const {
  std::lock_guard<std::mutex> g(stat_lock_);
  return stat_;
}

std::size_t HostResolver::cache_size() const {
  std::lock_guard<std::mutex> g(lock_);
  return cache_.size();
}

std::size_t HostResolver::neg_size() const {
  std::lock_guard<std::mutex> g(lock_);
  return neg_.size();
}

bool HostResolver::try_take_permit() {
  std::int64_t v = permits_.load();
  while (v > 0)
    if (permits_.compare_exchange_weak(v, v - 1)) return true;
  return false;
}

void HostResolver::give_permit() {
  // Never above the number the gate was made with.
  std::int64_t v = permits_.load();
  while (v < settings_.workers)
    if (permits_.compare_exchange_weak(v, v + 1)) return;
}

bool HostResolver::has_ipv6() {
  int v = has_ipv6_.load();
  if (v >= 0) return v == 1;
  bool ok = ipv6_probe_();
  has_ipv6_.store(ok ? 1 : 0);
  return ok;
}

std::string HostResolver::resolve(const std::string& host_in, int) {
  std::string host = text::strip(host_in);
  if (host.empty()) throw SbFailure(FailKind::InvalidArgument, "空域名");
  if (_sb_is_ip_literal(host)) return host;
  std::string key = text::lower(host);
  double now = clock_();
  std::vector<std::string> stale;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      if (it->second.expiry > now) {
        count(&DnsStats::hit);
        return it->second.addresses.front();
      }
      stale = it->second.addresses;
    }
    auto n = neg_.find(key);
    if (n != neg_.end() && n->second.expiry > now) {
      count(&DnsStats::neg);
      int secs = static_cast<int>(n->second.expiry - now) + 1;
      throw SbDnsFail("最近解析失败（" + n->second.reason + "），" + std::to_string(secs) + " 秒内不再重试");
    }
  }
  if (!try_take_permit()) {
    if (!stale.empty()) {
      count(&DnsStats::stale);
      return stale.front();
    }
    count(&DnsStats::busy);
    throw SbDnsBusy("域名解析排队已满（" + std::to_string(settings_.workers) + " 个在做），请稍后重试");
  }
  struct Release {
    HostResolver* r;
    ~Release() {
      {
        std::lock_guard<std::mutex> g(r->stat_lock_);
        r->stat_.running = std::max<std::int64_t>(0, r->stat_.running - 1);
      }
      r->give_permit();
    }
  } release{this};
  count(&DnsStats::running);
  return lookup_and_store(host, key, now);
}

std::string HostResolver::lookup_and_store(const std::string& host, const std::string& key, double now) {
  try {
    std::vector<LookupEntry> entries;
    try {
      entries = lookup_(host);
    } catch (const SbFailure& f) {
      if (f.kind() != FailKind::Lookup) throw;
      _sb_warm_idna();
      entries = lookup_(host);
    }
    std::vector<std::string> v4, v6;
    for (const auto& e : entries) {
      if (e.address.empty()) continue;
      (e.family == AF_INET ? v4 : v6).push_back(e.address);
    }
    std::vector<std::string> addresses;
    for (auto* list : {&v4, &v6})
      for (const auto& a : *list)
        if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
    if (addresses.empty()) throw SbDnsFail("解析不出地址");
    if (v4.empty() && settings_.aaaa_fail && !has_ipv6()) throw SbDnsFail("只有 IPv6 记录（AAAA）而本机无可用 IPv6");
    {
      std::lock_guard<std::mutex> g(lock_);
      neg_.erase(key);
      if (cache_.size() >= PRUNE_AT)
        std::erase_if(cache_, [&](const auto& kv) { return kv.second.expiry <= now; });
      cache_[key] = Positive{now + static_cast<double>(settings_.ttl), addresses};
    }
    count(&DnsStats::miss);
    return addresses.front();
  } catch (const std::exception& e) {
    count(&DnsStats::fail);
    std::string reason = _sb_neg_reason(e);
    if (settings_.neg_ttl > 0) {
      double t = clock_();
      std::lock_guard<std::mutex> g(lock_);
      if (neg_.size() >= PRUNE_AT) std::erase_if(neg_, [&](const auto& kv) { return kv.second.expiry <= now; });
      neg_[key] = Negative{t + static_cast<double>(settings_.neg_ttl), reason};
    }
    if (dynamic_cast<const SbDnsFail*>(&e)) throw;
    throw SbDnsFail(reason);
  }
}

HostResolver& process_resolver() {
  static HostResolver* r = [] {
    _sb_warm_idna();
    return new HostResolver();
  }();
  return *r;
}

std::string _sb_resolve_host(const std::string& host, int port) { return process_resolver().resolve(host, port); }

DnsStats _sb_dns_stat() { return process_resolver().stats(); }

bool _sb_is_ip_literal(const std::string& host) { return parse_ip_literal(host).has_value(); }

bool _sb_has_ipv6() { return process_resolver().has_ipv6(); }

std::string _sb_neg_reason(const std::exception& e) {
  if (auto* f = dynamic_cast<const SbFailure*>(&e)) {
    if (f->is_dns_fail()) return e.what();
    if (f->kind() == FailKind::Lookup || f->kind() == FailKind::AddrLookup) return "查不到地址";
  }
  std::string t = failure_text(e);
  return t.empty() ? std::string("解析失败") : utf8_prefix(t, 28);
}

}  // namespace proxy
