#include "proxy/records.h"

namespace proxy {

text::Json ProxyEventRecord::to_json() const {
  text::Json j = text::Json::array({time, kind, ip, detail, status, bytes});
  j.push_back(cost ? text::Json(*cost) : text::Json());
  return j;
}

text::Json QuotaStatsRecord::to_json() const {
  text::Json j = text::Json::object();
  j["active"] = active;
  j["peak"] = peak;
  j["refused"] = refused;
  j["evicted"] = evicted;
  j["waited"] = waited;
  j["served"] = served;
  j["errors"] = errors;
  j["ips"] = ips;
  return j;
}

text::Json StudentTrafficRecord::to_json(bool with_ip) const {
  text::Json j = text::Json::object();
  j["reqs"] = reqs;
  j["bytes"] = bytes;
  j["last_t"] = last_t;
  j["conn"] = conn;
  j["target"] = target;
  j["status"] = status;
  j["kind"] = kind;
  if (with_ip) j["ip"] = ip;
  return j;
}

text::Json TrafficStatsRecord::to_json() const {
  text::Json j = text::Json::object();
  j["quota"] = quota.to_json();
  j["reqs"] = reqs;
  j["bytes"] = bytes;
  j["fails"] = fails;
  j["dns"] = dns.to_json();
  j["running"] = running;
  text::Json in = text::Json::object();
  for (const auto& [k, v] : inflight) in[k] = v;
  j["inflight"] = in;
  j["since"] = since ? text::Json(*since) : text::Json();
  j["port"] = port ? text::Json(*port) : text::Json();
  j["host"] = host ? text::Json(*host) : text::Json();
  j["pending"] = pending;
  return j;
}

}  // namespace proxy
