// The proxy service window: the protocol boxes and their ports, the USB-storage box, the
// class proxy box and the site restriction, with the monitor panel below them. The window
// applies nothing itself: its controls are bound to the settings variables, whose traces,
// commands and bindings reach _handle_proxy_setting_change or the restriction's short road.
#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <typeinfo>

#include "proxyui/proxy_control.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "shell/print.h"
#include "shell/window_place.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/fit.h"
#include "tk/tk.h"

namespace proxyui {

namespace {

constexpr int kWindowWidth = 628;
constexpr int kPanelX = 40, kPanelY = 378, kPanelW = 556;

std::vector<std::string> font(const char* family, int size) { return {family, std::to_string(size)}; }

void place(tk::Interp& tcl, const std::string& w, int x, int y) { tcl("place", w, "-x", x, "-y", y); }
void place(tk::Interp& tcl, const std::string& w, int x, int y, int width, int height) {
  tcl("place", w, "-x", x, "-y", y, "-width", width, "-height", height);
}

}  // namespace

std::string ProxyControl::window_command(std::function<void()> fn) {
  std::string name = app_.interp().callback(std::move(fn));
  window_commands_.push_back(name);
  return name;
}

void ProxyControl::show_proxy_settings() {
  tk::Interp& tcl = app_.interp();
  if (!proxy_settings_window.empty() && tcl.exists(proxy_settings_window)) {
    std::string state;
    // A transient window follows its master: minimising the console withdraws it.
    if (tcl.try_call({"wm", "state", proxy_settings_window}, &state) && (state == "iconic" || state == "withdrawn"))
      tcl.try_call({"wm", "deiconify", proxy_settings_window});
    tcl.try_call({"raise", proxy_settings_window});
    tcl.try_call({"focus", "-force", proxy_settings_window});
    return;
  }
  try {
    build_proxy_window();
  } catch (const std::exception& e) {
    // What was built so far stays open as it is.
    if (!proxy_settings_window.empty()) tcl.try_call({"wm", "deiconify", proxy_settings_window});
    int status = 0;
    char* type = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string report = std::string(status == 0 && type ? type : typeid(e).name()) + ": " + e.what();
    std::free(type);
    try {
      tk::show_error(tcl, "错误", std::string("创建代理设置窗口失败: ") + e.what() + "\n" + report);
    } catch (...) {
    }
  }
}

void ProxyControl::build_proxy_window() {
  tk::Interp& tcl = app_.interp();
  _load_proxy_settings_from_file(true);

  const std::string w = tcl.child_path(".", "proxy_settings");
  tcl("toplevel", w);
  proxy_settings_window = w;
  tcl("wm", "withdraw", w);
  tcl("wm", "title", w, "代理服务");
  std::optional<int> screen_h;
  try {
    screen_h = std::stoi(tcl("winfo", "screenheight", w));
  } catch (...) {
  }
  // Built at its full height, the overview with room for all its lines. On a low screen the
  // window is made as low as the screen asks for by its lists and the room below the overview's
  // text giving way (each list keeps three rows), never by one list alone.
  const int overview_extra = _proxy_panel_overview_extra();
  const ProxyWindowSize full = proxy_window_size(std::nullopt), planned = proxy_window_size(screen_h);
  const int panel_h = full.panel_h + overview_extra, window_h = full.window_height + overview_extra;
  tcl("wm", "geometry", w, std::to_string(kWindowWidth) + "x" + std::to_string(window_h));
  tcl("wm", "resizable", w, 0, 0);
  // Modal: the grab is taken as soon as the window is mapped (it cannot be taken before).
  tcl.bind(w, "<Map>", [&tcl, w](const tk::Event& e) {
    if (e.widget == w) tcl.try_call({"grab", "set", w});
    return std::string();
  });
  tcl("wm", "transient", w, ".");

  bool has_student_info = false;
  if (app_.roster) {
    std::lock_guard<std::mutex> lk(app_.roster->mutex);
    has_student_info = !app_.roster->student_info.empty();
  }
  const char* roster_state = has_student_info ? "normal" : "disabled";
  const auto f10 = font("Arial", 10);

  const std::string group = w + ".group_box";
  tcl("labelframe", group, "-text", "代理设置", "-padx", 10, "-pady", 10);
  place(tcl, group, 40, 10, 285, 260);
  struct PortRow {
    const char* name;
    const char* text;
    const char* var;
    const char* port_var;
    const char* default_port;
    int y_check, y_entry;
  } rows[] = {
      {"http", "HTTP/RTSP/FTP端口：", proxy_http_var, proxy_http_port_var, "808", 5, 0},
      {"socks", "SCOCKS/MMS:", proxy_socks_var, proxy_socks_port_var, "1080", 50, 45},
      {"ftp", "FTP:", proxy_ftp_var, proxy_ftp_port_var, "21", 95, 90},
      {"telnet", "Telent:", proxy_telnet_var, proxy_telnet_port_var, "23", 140, 140},
  };
  std::vector<std::pair<std::string, const PortRow*>> port_entries;
  for (const auto& r : rows) {
    const std::string check = group + "." + r.name + "_check", entry = group + "." + r.name + "_entry";
    tcl("checkbutton", check, "-text", r.text, "-variable", r.var, "-font", f10);
    place(tcl, check, 20, r.y_check);
    tcl("entry", entry, "-textvariable", r.port_var, "-font", f10, "-width", 8);
    place(tcl, entry, 180, r.y_entry, 61, 31);
    port_entries.emplace_back(entry, &r);
  }
  const std::string u_check = group + ".u_check";
  tcl("checkbutton", u_check, "-text", "学生端禁用U盘", "-variable", proxy_u_disable_var, "-font", f10, "-state",
      roster_state, "-command", window_command([this] { manual_proxy_change(false); }));
  place(tcl, u_check, 20, 185);

  const std::string enable_check = w + ".enable_proxy_check";
  tcl("checkbutton", enable_check, "-text", "启用教师端代理", "-variable", proxy_enable_var, "-font", f10, "-state",
      roster_state, "-command", window_command([this] { manual_proxy_change(false); }));
  place(tcl, enable_check, 260, 280);

  RestrictWidgets rw;
  rw.check = w + ".restrict_check";
  rw.hint = w + ".restrict_hint";
  rw.entry = w + ".restrict_entry";
  tcl("checkbutton", rw.check, "-text", "限制访问站点（只能访问下面填的网站）", "-variable", proxy_restrict_var, "-font",
      f10, "-anchor", "w", "-state", roster_state, "-command", window_command([this] { _on_restrict_toggle(); }));
  place(tcl, rw.check, 260, 308);
  tcl("label", rw.hint, "-text", "只放行填的站点及其子域名\n内网地址始终可以访问\n多个站点用逗号隔开", "-font",
      font("Arial", 9), "-fg", "#888888", "-justify", "left", "-anchor", "w");
  tcl("entry", rw.entry, "-textvariable", proxy_restrict_sites_var, "-font", f10);

  _restrict_widgets = rw;
  for (const char* seq : {"<FocusOut>", "<Return>"})
    tcl.bind(rw.entry, seq, [this](const tk::Event&) {
      if (!window_closing_ && !app_._is_exiting) _apply_restrict_rules_quick();
      return std::string();
    });
  _refresh_restrict_widgets();

  for (const auto& [entry, row] : port_entries) {
    std::string var = row->port_var, def = row->default_port;
    for (const char* seq : {"<FocusOut>", "<Return>"})
      tcl.bind(entry, seq, [this, var, def](const tk::Event&) {
        // Closing the window takes the focus from its entries: that is no confirmation.
        if (!window_closing_ && !app_._is_exiting) _on_proxy_port_value_changed(var, def);
        return std::string();
      });
  }

  const std::filesystem::path image_path = app_.program_folder() / "img" / "dl.png";
  std::error_code ec;
  if (std::filesystem::exists(image_path, ec)) {
    try {
      window_image_ = tcl("image", "create", "photo", "-file", image_path.string());
      const std::string image_label = w + ".image_label";
      tcl("label", image_label, "-image", window_image_);
      place(tcl, image_label, 335, 22);
    } catch (const std::exception& e) {
      shell::print(std::string("[代理设置] 加载示意图失败: ") + e.what());
    }
  }

  try {
    _proxy_panel_build(w, kPanelX, kPanelY, kPanelW, panel_h);
    _proxy_panel_start();
  } catch (const std::exception& e) {
    shell::print(std::string("[代理设置] 创建状态面板失败: ") + e.what());
  }

  tcl("wm", "protocol", w, "WM_DELETE_WINDOW", window_command([this] { on_close(); }));
  tcl("update", "idletasks");
  app_._center_window_on_screen(w, kWindowWidth, window_h, planned.window_height + overview_extra);
  tcl("wm", "deiconify", w);
}

void ProxyControl::on_close() {
  tk::Interp& tcl = app_.interp();
  window_closing_ = true;
  // The window closes whatever the last apply or the panel's stop does.
  try {
    _handle_proxy_setting_change(false);
  } catch (const std::exception& e) {
    shell::print(std::string("[代理设置] 关闭窗口时应用设置失败: ") + e.what());
  }
  try {
    _proxy_panel_stop();
  } catch (...) {
  }
  _restrict_widgets.reset();
  const std::string w = proxy_settings_window;
  proxy_settings_window.clear();
  if (!w.empty()) tcl.try_call({"destroy", w});
  if (!window_image_.empty()) tcl.try_call({"image", "delete", window_image_});
  window_image_.clear();
  // The window's commands go once the command that closed it has returned.
  for (auto& name : window_commands_) tcl.post([&tcl, name] { tcl.delete_command(name); });
  window_commands_.clear();
  window_closing_ = false;
}

void ProxyControl::manual_proxy_change(bool require_enabled) {
  if (box_write_applied_) {
    box_write_applied_ = false;  // the variable's trace applied this click
    return;
  }
  _handle_proxy_setting_change(require_enabled);
}

void ProxyControl::_on_proxy_port_value_changed(const std::string& port_var, const std::string& default_value) {
  tk::Interp& tcl = app_.interp();
  std::string value = text::strip(tcl.get_var(port_var));
  if (!port_entry_value(value)) {
    shell::print("[代理设置] 端口值无效 (" + value + ")，恢复为 " + default_value);
    _suspend_proxy_traces = true;
    tcl.set_var(port_var, default_value);
    _suspend_proxy_traces = false;
  }
  _handle_proxy_setting_change(true);
}

void ProxyControl::_apply_restrict_rules_quick() {
  try {
    text::Json settings = _collect_proxy_settings();
    _save_proxy_settings_to_file(settings);
    _write_proxy_site_rules(settings);
  } catch (const std::exception& e) {
    shell::print(std::string("[代理设置] 保存站点白名单失败: ") + e.what());
  }
}

void ProxyControl::_on_restrict_toggle() {
  _refresh_restrict_widgets();
  _apply_restrict_rules_quick();
}

void ProxyControl::_refresh_restrict_widgets() {
  if (!_restrict_widgets) return;
  tk::Interp& tcl = app_.interp();
  const RestrictWidgets& rw = *_restrict_widgets;
  try {
    const bool proxy_on = get_flag(proxy_enable_var);
    const bool show_sites = proxy_on && get_flag(proxy_restrict_var);
    tcl(rw.check, "configure", "-state", proxy_on ? "normal" : "disabled");
    // Where the window is cut to a small screen, its body may be scrolled.
    const auto [dx, dy] = shell::body_offset(proxy_settings_window);
    if (show_sites)
      place(tcl, rw.entry, rw.entry_pos[0] - dx, rw.entry_pos[1] - dy, rw.entry_pos[2], rw.entry_pos[3]);
    else
      tcl("place", "forget", rw.entry);
    if (proxy_on) {
      const tk::Extent size = tk::at_least_text(tcl, rw.hint, rw.hint_pos[2], rw.hint_pos[3]);
      place(tcl, rw.hint, rw.hint_pos[0] - dx, rw.hint_pos[1] - dy, size.width, size.height);
    } else {
      tcl("place", "forget", rw.hint);
    }
  } catch (...) {
  }
}

}  // namespace proxyui
