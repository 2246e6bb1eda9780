// The class proxy's settings: the record built from the proxy window's controls, the settings
// file dl.ini, the rules file rules.json, and the notice that tells student machines.
#pragma once

#include <functional>
#include <map>
#include <memory>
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

// What one notice came to at one machine: it acknowledged; it took the message and never
// answered (nobody knows whether it acts on it); or it could not be reached, or answered
// without acknowledging, three times.
enum class NoticeOutcome { Acknowledged, Unconfirmed, Failed };

using NoticeLog = std::function<void(const std::string&)>;

// One notice to one machine on `port`: up to 3 attempts, every step logged through `log`,
// ending with the machine's outcome line.
NoticeOutcome send_proxy_notice(const std::string& ip, const std::string& message, std::int64_t shared_port, int port,
                                const NoticeLog& log, double timeout_s = 5.0, double pause_s = 1.0);

// The notices to the class: machines are served in parallel by a bounded pool of threads, each
// machine by one thread at a time, and a machine that is still busy with an older notice gets
// only the newest one that came meanwhile. So no machine waits for another, and none ends up
// with an older setting than the last one sent to it.
class ProxyNoticeSender {
 public:
  struct Options {
    int port = 6000;
    double timeout_s = 5.0;
    double pause_s = 1.0;
    int max_threads = 16;
    NoticeLog log;
  };
  explicit ProxyNoticeSender(Options options);
  // Sends running then finish on their own; nothing new starts.
  ~ProxyNoticeSender();
  ProxyNoticeSender(const ProxyNoticeSender&) = delete;
  ProxyNoticeSender& operator=(const ProxyNoticeSender&) = delete;

  void notify(const std::vector<std::string>& ips, const std::string& message, std::int64_t shared_port);
  // Waits until every notice given so far has been dealt with, at most `timeout_s`.
  bool wait_idle(double timeout_s);
  // The outcome of the last notice each machine was sent.
  std::map<std::string, NoticeOutcome> outcomes() const;

 private:
  struct State;
  static void serve(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// True for an address that means the machine itself (127.0.0.0/8) or no address at all: a
// student machine cannot reach the teacher's proxy there.
bool is_loopback_address(const std::string& ip);

}  // namespace proxyui
