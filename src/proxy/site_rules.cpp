#include "proxy/site_rules.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/files.h"
#include "proxy/idna.h"
#include "proxy/ip_address.h"
#include "proxy/resolver.h"
#include "proxy/state_dir.h"
#include "text/pytext.h"

namespace proxy {

text::Json SiteRulesSnapshot::to_json() const {
  text::Json j = text::Json::object();
  j["enabled"] = enabled;
  j["raw"] = raw;
  j["hosts"] = hosts;
  j["blocked"] = blocked;
  j["ver"] = ver;
  return j;
}

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string strip_trailing_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Lower case, trailing dots gone, and a non-ASCII name in its IDNA form (browsers send that
// form, so an entry typed in Chinese must match it).
std::string host_key(std::string s) {
  s = strip_trailing_dots(text::lower(s));
  if (!is_ascii(s)) {
    if (auto a = idna_ascii(s)) s = strip_trailing_dots(text::ascii_lower(*a));
  }
  return s;
}

// The Python truth value of a JSON value.
bool truthy(const text::Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// The text form of a non-text value in "sites".
std::string text_form(const text::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return text::format_float(v.get<double>());
  return text::json_dumps(v, {false, -1});
}

bool scheme_ok(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

// The host of one token read as a URL, or empty text.
std::string token_host(const std::string& token) {
  std::string url = token.find("://") == std::string::npos ? "http://" + token : token;
  std::size_t colon = url.find(':');
  if (colon == std::string::npos || !scheme_ok(std::string_view(url).substr(0, colon))) return {};
  if (url.compare(colon + 1, 2, "//") != 0) return {};
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::size_t at = auth.rfind('@');
  if (at != std::string::npos) auth = auth.substr(at + 1);
  bool open = auth.find('[') != std::string::npos, close = auth.find(']') != std::string::npos;
  if (open != close) return {};
  std::string host;
  if (open) {
    std::size_t a = auth.find('['), b = auth.find(']', a);
    if (b == std::string::npos) return {};
    host = auth.substr(a + 1, b - a - 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  return host_key(text::strip(host));
}

// The text an address is compared by: an IPv6 form of an IPv4 address counts as that address.
std::string address_key(const IpAddress& a) {
  auto v4 = a.embedded_v4();
  return v4 ? v4->text() : a.text();
}

}  // namespace

std::string normalize_rule_host(std::string_view host) {
  std::string s = text::strip(host);
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == '[' || s[a] == ']')) ++a;
  while (b > a && (s[b - 1] == '[' || s[b - 1] == ']')) --b;
  return host_key(s.substr(a, b - a));
}

bool _sb_is_private_host(std::string_view host) {
  std::string h = normalize_rule_host(host);
  if (h.empty()) return true;
  if (auto ip = parse_ip_literal(h)) return ip_is_private(*ip);
  return h.find('.') == std::string::npos;
}

SiteHosts _sb_parse_site_hosts(std::string_view raw) {
  std::string s(raw);
  for (const char* sep : {"，", "；", ";", "、", "|", ",", "\n", "\r", "\t"}) s = text::replace_all(s, sep, " ");
  SiteHosts out;
  std::vector<std::string> echo;
  auto add = [](std::vector<std::string>& v, const std::string& x) {
    if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
  };
  for (const std::string& piece : text::split(s, " ")) {
    std::string token = text::strip(piece);
    if (token.empty()) continue;
    std::string host = token_host(token);
    if (host.empty()) continue;
    if (auto ip = parse_ip_literal(host)) {
      add(out.exact, address_key(*ip));
    } else if (host.find('.') == std::string::npos) {
      add(out.exact, host);
    } else {
      add(out.bases, text::starts_with(host, "www.") ? host.substr(4) : host);
    }
    add(echo, token);
  }
  out.raw = text::join(echo, " ");
  return out;
}

SiteHosts _sb_parse_site_hosts(const text::Json& raw) {
  if (raw.is_null()) return _sb_parse_site_hosts(std::string_view());
  if (raw.is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : raw) parts.push_back(text_form(e));
    return _sb_parse_site_hosts(std::string_view(text::join(parts, ",")));
  }
  return _sb_parse_site_hosts(std::string_view(text_form(raw)));
}

SbSiteRules::SbSiteRules(std::optional<std::string> path, std::function<double()> clock)
    : _path(path ? *path : _sb_default_rules_path()),
      _clock(clock ? std::move(clock) : std::function<double()>(wall_time)),
      _rules(std::make_shared<Rules>()) {
  _load(true);
}

void SbSiteRules::_load(bool force) {
  double now = _clock();
  if (!force && now < _next_check.load()) return;
  std::unique_lock<std::mutex> ll(_load_lock, std::try_to_lock);
  if (!ll.owns_lock()) return;
  now = _clock();
  if (!force && now < _next_check.load()) return;
  _next_check.store(now + REFRESH_SEC);
  std::optional<std::int64_t> mtime;
  struct stat st {};
  if (!_path.empty() && ::stat(_path.c_str(), &st) == 0)
    mtime = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (!force && mtime == _mtime) return;
  _mtime = mtime;
  text::Json obj = text::Json::object();
  if (mtime) {
    try {
      auto data = platform::read_file(_path);
      if (!data) return;
      text::Json v = text::json_parse(*data);
      if (truthy(v)) obj = std::move(v);
    } catch (...) {
      return;  // the rules in force stay until the file changes again
    }
  }
  if (!obj.is_object()) obj = text::Json::object();
  auto rules = std::make_shared<Rules>();
  rules->enabled = obj.contains("enabled") && truthy(obj["enabled"]);
  SiteHosts parsed = _sb_parse_site_hosts(obj.contains("sites") ? obj["sites"] : text::Json());
  rules->bases = std::move(parsed.bases);
  rules->exact = std::move(parsed.exact);
  rules->raw = std::move(parsed.raw);
  std::lock_guard<std::mutex> g(_lock);
  _rules = std::move(rules);
  ++_ver;
}

bool SbSiteRules::allows(std::string_view host_in) {
  std::string host = normalize_rule_host(host_in);
  if (host.empty()) return true;
  auto ip = parse_ip_literal(host);
  if (ip ? ip_is_private(*ip) : host.find('.') == std::string::npos) return true;
  _load();
  std::shared_ptr<const Rules> r;
  {
    std::lock_guard<std::mutex> g(_lock);
    r = _rules;
  }
  if (!r->enabled) return true;
  const std::string key = ip ? address_key(*ip) : host;
  if (std::find(r->exact.begin(), r->exact.end(), key) != r->exact.end()) return true;
  if (ip) return false;
  for (const auto& b : r->bases) {
    if (host == b) return true;
    if (host.size() > b.size() && text::ends_with(host, b) && host[host.size() - b.size() - 1] == '.') return true;
  }
  return false;
}

void SbSiteRules::note_blocked() {
  std::lock_guard<std::mutex> g(_lock);
  ++_blocked;
}

SiteRulesSnapshot SbSiteRules::snapshot() const {
  std::lock_guard<std::mutex> g(_lock);
  SiteRulesSnapshot s;
  s.enabled = _rules->enabled;
  s.raw = _rules->raw;
  s.hosts = _rules->bases;
  s.hosts.insert(s.hosts.end(), _rules->exact.begin(), _rules->exact.end());
  s.blocked = _blocked;
  s.ver = _ver;
  return s;
}

}  // namespace proxy
