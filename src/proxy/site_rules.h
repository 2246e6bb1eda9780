// The site allow rules of the class proxy, read from rules.json. Hosts on the local network,
// special-purpose addresses and single-label names always pass; with the restriction on, a
// public host passes only when the teacher's list admits it. The file is examined at most
// every REFRESH_SEC seconds and reloaded when its modification time changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/pyjson.h"

namespace proxy {

struct SiteRulesSnapshot {
  bool enabled = false;
  std::string raw;
  std::vector<std::string> hosts;  // suffix entries, then exact entries
  std::int64_t blocked = 0;
  std::int64_t ver = 0;
  text::Json to_json() const;
};

// Trimmed, brackets removed from both ends, lower-cased, trailing dots removed, and a
// non-ASCII name in its ASCII (IDNA) form.
std::string normalize_rule_host(std::string_view host);

// True when the host always passes: empty, an address literal of a private, loopback,
// link-local, multicast, reserved or unspecified address (classified by the address, in
// any spelling), or a name without a dot.
bool _sb_is_private_host(std::string_view host);

struct SiteHosts {
  std::vector<std::string> bases;  // suffix entries: a name and every name below it
  std::vector<std::string> exact;  // address literals (canonical text) and single labels
  std::string raw;                 // the accepted tokens as typed, each once
};

// The teacher's free-form list: entries separated by "，" "；" ";" "、" "|" "," line breaks,
// tabs and spaces; each read as a URL or a bare host.
SiteHosts _sb_parse_site_hosts(std::string_view raw);
// The value of "sites" in the rules file: text, an array joined with ",", or null.
SiteHosts _sb_parse_site_hosts(const text::Json& raw);

class SbSiteRules {
 public:
  static constexpr double REFRESH_SEC = 2.0;

  // No path selects the default rules file; an empty path never reads a file.
  explicit SbSiteRules(std::optional<std::string> path = std::nullopt, std::function<double()> clock = {});

  void _load(bool force = false);
  bool allows(std::string_view host);
  void note_blocked();
  SiteRulesSnapshot snapshot() const;
  const std::string& path() const { return _path; }

 private:
  struct Rules {
    bool enabled = false;
    std::vector<std::string> bases, exact;
    std::string raw;
  };
  std::string _path;
  std::function<double()> _clock;
  mutable std::mutex _lock;
  std::mutex _load_lock;
  std::shared_ptr<const Rules> _rules;
  std::int64_t _ver = 0;
  std::int64_t _blocked = 0;
  std::optional<std::int64_t> _mtime;  // nanoseconds; nothing = no file
  std::atomic<double> _next_check{0.0};
};

}  // namespace proxy
