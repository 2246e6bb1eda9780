// The class proxy's settings: the record built from the proxy window's controls, the settings
// file dl.ini, the rules file rules.json, and the notice that tells student machines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "text/pyjson.h"

namespace proxyui {

// What the proxy window's controls hold.
struct ProxyVars {
  bool http = false, socks = false, ftp = false, telnet = false;
  bool enable = false, u_disable = false, restrict = false;
  std::string restrict_sites;
  std::string http_port = "808", socks_port = "1080", ftp_port = "21", telnet_port = "23";
};

// A port as the decimal text of a number 1..65535, else `default_value`.
std::string sanitize_port(const std::string& value, const std::string& default_value);

struct RecordContext {
  std::string teacher_ip;
  std::int64_t shared_port = 808;
  std::int64_t worker_base = 10000;
  std::int64_t worker_span = 400;
  text::Json port_map = text::Json::object();
};

// The ProxySettingsRecord, members in their fixed order.
text::Json collect_proxy_settings(const ProxyVars& v, const RecordContext& ctx);

// dl.ini: section ProxySettings, "key = value" lines in fixed order, CR LF line ends.
std::string proxy_settings_ini(const ProxyVars& v, const text::Json& record);

// Reads dl.ini text into `v` in the fixed order. Returns false when the file has no
// ProxySettings section (nothing changed). Throws std::runtime_error on a malformed file or a
// boolean that is not one of the accepted words: the keys set before that point keep their
// new values.
bool load_proxy_settings(const std::string& ini_text, ProxyVars& v, bool preserve_enable);

// rules.json: {"enabled": ..., "sites": ..., "updated": ...} on one line, UTF-8 unescaped.
std::string rules_json_text(const text::Json& settings, double now_seconds);
bool rules_enabled(const text::Json& settings);
std::string rules_sites(const text::Json& settings);
// The panel note for a rules write.
std::string rules_note(bool enabled, const std::string& sites);

// The notice to student machines: {"type": "proxy_settings", "payload": record without port_map}.
std::string proxy_notice_message(const text::Json& record);
// A reply acknowledges when it contains "ok" or "proxy_received" in any case.
bool is_proxy_ack(const std::string& reply);

// Sends the notice to each address in turn (up to 3 attempts each) on `port`, logging every
// step through `log`. Returns the addresses that were updated.
std::vector<std::string> send_proxy_settings_command(const std::vector<std::string>& ips, const std::string& message,
                                                     std::int64_t shared_port, int port,
                                                     const std::function<void(const std::string&)>& log,
                                                     double timeout_s = 5.0, double pause_s = 1.0);

}  // namespace proxyui
