// The console's side of the class proxy: the settings in Tk variables, the settings and rules
// files, switching the proxy, the notices to student machines, the proxy service window with
// its live monitor panel, and the optional self test.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxyui/proxy_panel.h"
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
  // A "note" line of the panel, stamped now.
  void push_panel_note(const std::string& detail, const std::string& status);

  // ---- the proxy service window ----
  // The toolbar command of "设置外网代理": opens the window, or brings the open one forward.
  void show_proxy_settings();
  // The window's close request: applies the settings once more, then closes the window.
  void on_close();
  // The command of the boxes "学生端禁用U盘" and "启用教师端代理".
  void manual_proxy_change(bool require_enabled);
  // Focus loss or Return in a port entry: a bad port goes back to `default_value`, then the
  // settings are applied.
  void _on_proxy_port_value_changed(const std::string& port_var, const std::string& default_value);
  // The site restriction's short road: settings file and rules file only.
  void _apply_restrict_rules_quick();
  void _on_restrict_toggle();

  // The restriction widgets of the open window and where they go when shown.
  struct RestrictWidgets {
    std::string check, entry, hint;
    std::array<int, 4> entry_pos{280, 338, 316, 27};
    std::array<int, 4> hint_pos{40, 310, 214, 46};
  };
  std::optional<RestrictWidgets> _restrict_widgets;

  // ---- the monitor panel ----
  struct PanelWidgets {
    std::string panel, overview, tree, flow_label, flow;
    int overview_height = 0;  // as built
    int overview_asked = 0;   // the height its text needed when the window was last laid out for it
  };
  std::optional<PanelWidgets> _proxy_panel_widgets;
  std::string _proxy_panel_after;  // the pending timer shot, empty when none
  bool _proxy_panel_only_err = false;
  std::optional<std::string> _proxy_panel_only_peer;
  bool _proxy_panel_details = true;
  std::optional<bool> _proxy_panel_last_running;
  std::map<std::string, std::string> _proxy_panel_iid2ip;
  std::pair<text::Json, double> _proxy_panel_pool_cache{text::Json::object(), 0.0};

  void _proxy_panel_build(const std::string& window, int x, int y, int w, int h);
  // How much taller than its 88 pixels the overview is made, so that its lines, the longer
  // ones wrapped once, show whole in this display's font; the panel grows by as much.
  int _proxy_panel_overview_extra();
  void _proxy_panel_start();
  void _proxy_panel_stop();
  void _proxy_panel_tick();
  void _proxy_panel_render(const text::Json& snap);
  // Where the window was fitted to a low screen, the overview gave the room below its text: once
  // its text needs more, the window is laid out again.
  void _proxy_panel_keep_overview_whole();
  void _proxy_panel_clear();
  std::string _proxy_student_tag(const std::string& ip);
  // The channel map, kept for `max_age` seconds (an empty one is rebuilt on every call).
  const text::Json& _proxy_panel_pool_snapshot(proxy::TeacherProxyServer& srv, double max_age = 2.5);
  std::vector<text::Json> _proxy_panel_tree_rows(proxy::TeacherProxyServer& srv, const text::Json& pool_map);
  void _proxy_panel_redraw_tree(const std::vector<text::Json>& rows);
  std::string _proxy_panel_pool_summary(proxy::TeacherProxyServer& srv);
  std::string _proxy_panel_pool_mem(const text::Json& pool_map);
  void _proxy_panel_redraw_flow();
  std::optional<std::string> _proxy_panel_selected_ip();
  void _proxy_panel_on_tree_select();
  void _proxy_panel_toggle_only_err();
  void _proxy_panel_toggle_only_peer();
  void _proxy_panel_toggle_details();

  // ---- the self test (SB_PROXY_SELFTEST) ----
  // Switches the class proxy on as the box "启用教师端代理" would and logs what it finds;
  // `_proxy_selftest_report` follows `_proxy_selftest_report_ms` later.
  void _proxy_selftest();
  void _proxy_selftest_report();
  int _proxy_selftest_report_ms = 6000;

  // rules.json in the private sb_proxy folder of the user's temporary folder; empty when no
  // usable folder can be had.
  std::string _sb_default_rules_path();

  // Waits until the notices started so far have reached every machine, at most `timeout_s`.
  bool wait_for_notices(double timeout_s);
  // The outcome of the last notice each machine was sent (empty before the first notice).
  std::map<std::string, NoticeOutcome> notice_outcomes() const;

  // Start-up: a proxy switch that dl.ini keeps on is applied; when neither the worker nor the
  // in-process proxy then listens, the switch is shown off.
  void _apply_saved_proxy_switch();
  // True while the worker or the in-process proxy serves the class.
  bool proxy_running();

 private:
  bool get_flag(const char* var);
  void build_proxy_window();
  // A -command for a widget of the proxy window; it goes when the window closes.
  std::string window_command(std::function<void()> fn);
  text::Json proxy_status_for_selftest();
  shell::ComputerLabLayout& app_;
  std::vector<std::string> window_commands_;
  std::string window_image_;
  bool window_closing_ = false;
  // Set by the trace of a box variable that has a command too: the click's write has been
  // applied, and the command that Tk runs next leaves it at that.
  bool box_write_applied_ = false;
  std::unique_ptr<ProxyNoticeSender> notices_;  // made with the first notice
};

}  // namespace proxyui
