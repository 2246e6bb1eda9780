// The console's side of the class proxy: the settings in Tk variables, the settings and rules
// files, switching the proxy, and the notices to student machines.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxyui/proxy_settings.h"

namespace shell {
class ComputerLabLayout;
}
namespace proxyworker {
class ProxyWorkerSupervisor;
}
namespace proxy {
class TeacherProxyServer;
}

namespace proxyui {

// One row of the monitor panel's event flow.
struct PanelEvent {
  double time = 0;
  std::string kind;  // "http", "tunnel", "error", "note"
  std::string address;
  std::string detail;
  std::string status;
  std::int64_t bytes = 0;
  std::optional<double> duration;
};

class ProxyControl {
 public:
  explicit ProxyControl(shell::ComputerLabLayout& app);
  ~ProxyControl();

  // The Tk variables of the proxy window (global variable names).
  static constexpr const char* proxy_http_var = "proxy_http_var";
  static constexpr const char* proxy_socks_var = "proxy_socks_var";
  static constexpr const char* proxy_ftp_var = "proxy_ftp_var";
  static constexpr const char* proxy_telnet_var = "proxy_telnet_var";
  static constexpr const char* proxy_enable_var = "proxy_enable_var";
  static constexpr const char* proxy_u_disable_var = "proxy_u_disable_var";
  static constexpr const char* proxy_restrict_var = "proxy_restrict_var";
  static constexpr const char* proxy_restrict_sites_var = "proxy_restrict_sites_var";
  static constexpr const char* proxy_http_port_var = "proxy_http_port_var";
  static constexpr const char* proxy_socks_port_var = "proxy_socks_port_var";
  static constexpr const char* proxy_ftp_port_var = "proxy_ftp_port_var";
  static constexpr const char* proxy_telnet_port_var = "proxy_telnet_port_var";

  std::filesystem::path proxy_config_path;
  std::string proxy_settings_window;  // widget path; empty while closed
  std::deque<PanelEvent> _proxy_panel_events;
  bool _proxy_traces_initialized = false;
  bool _suspend_proxy_traces = false;
  bool _skip_next_proxy_trace = false;
  std::string proxy_bind_host = "0.0.0.0";

  // The in-process proxy (the fallback when the worker cannot start) and the worker's supervisor.
  std::unique_ptr<proxy::TeacherProxyServer> http_proxy_server;
  std::unique_ptr<proxyworker::ProxyWorkerSupervisor> proxy_pool;

  // Construction: the variables with their initial values.
  void create_variables();
  void _init_proxy_var_traces();
  void _load_proxy_settings_from_file(bool preserve_enable = false);
  void _update_proxy_button_color();
  ProxyVars read_vars();
  text::Json _collect_proxy_settings();
  void _save_proxy_settings_to_file(const text::Json& settings);
  std::vector<std::string> _get_all_student_ips();
  void _write_proxy_site_rules(const text::Json& settings);
  void _refresh_restrict_widgets();
  void _handle_proxy_setting_change(bool require_enabled);
  void _sync_http_proxy_server(const text::Json& settings);
  void _notify_students_proxy_settings(const text::Json& settings);
  static void _log_proxy_event(const std::string& message);
  void push_panel_event(PanelEvent ev);

  // A diagnostic run that switches the class proxy on as the window's box would.
  void _proxy_selftest();

  // The toolbar command of "设置外网代理".
  void show_proxy_settings();

  // rules.json in the private sb_proxy folder of the user's temporary folder; empty when no
  // usable folder can be had.
  std::string _sb_default_rules_path();

  // Waits until the notices started so far have reached every machine, at most `timeout_s`.
  bool wait_for_notices(double timeout_s);

 private:
  bool get_flag(const char* var);
  shell::ComputerLabLayout& app_;
  struct NoticeState {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<NoticeState> notices_ = std::make_shared<NoticeState>();
};

}  // namespace proxyui
