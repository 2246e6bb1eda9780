#include "proxyui/proxy_control.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "proxy/proxy_server.h"
#include "proxy/state_dir.h"
#include "proxyworker/supervisor.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "shell/paths.h"
#include "shell/print.h"
#include "text/pytext.h"
#include "tk/tk.h"

namespace proxyui {

using text::Json;

namespace {
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
const char* py_bool(bool b) { return b ? "True" : "False"; }
}  // namespace

ProxyControl::ProxyControl(shell::ComputerLabLayout& app) : app_(app) {
  // Neither opens a socket, starts a thread or starts a process here.
  std::string rules = _sb_default_rules_path();
  http_proxy_server = std::make_unique<proxy::TeacherProxyServer>(
      &ProxyControl::_log_proxy_event, std::nullopt, rules.empty() ? std::nullopt : std::optional<std::string>(rules));
  proxyworker::SupervisorOptions so;
  so.temp_root = app_.options().state_dir;
  so.worker_exe = app_.options().proxy_worker_exe.empty() ? shell::_self_exe_path() : app_.options().proxy_worker_exe;
  so.rules_file = rules;
  proxy_pool = std::make_unique<proxyworker::ProxyWorkerSupervisor>(&ProxyControl::_log_proxy_event, so);
}

ProxyControl::~ProxyControl() = default;

// A line that carries the proxy's tag already (the eviction line) is printed as it is.
void ProxyControl::_log_proxy_event(const std::string& message) {
  shell::print(text::starts_with(message, "[代理服务]") ? message : "[代理服务][教师端] " + message);
}

void ProxyControl::create_variables() {
  auto& tcl = app_.interp();
  proxy_config_path = app_.program_folder() / "config" / "dl.ini";
  proxy_settings_window.clear();
  _proxy_panel_widgets.reset();
  _proxy_panel_after.clear();
  _proxy_panel_events.clear();
  _proxy_panel_only_err = false;
  _proxy_panel_only_peer.reset();
  _proxy_panel_details = true;
  _proxy_panel_last_running.reset();
  _proxy_panel_iid2ip.clear();
  _proxy_traces_initialized = false;
  _suspend_proxy_traces = false;
  _skip_next_proxy_trace = false;
  for (const char* v : {proxy_http_var, proxy_socks_var, proxy_ftp_var, proxy_telnet_var, proxy_enable_var,
                        proxy_u_disable_var, proxy_restrict_var})
    tcl.set_var(v, 0);
  tcl.set_var(proxy_restrict_sites_var, "");
  _restrict_widgets.reset();
  tcl.set_var(proxy_http_port_var, "808");
  tcl.set_var(proxy_socks_port_var, "1080");
  tcl.set_var(proxy_ftp_port_var, "21");
  tcl.set_var(proxy_telnet_port_var, "23");
}

bool ProxyControl::get_flag(const char* var) {
  std::string v = text::lower(text::strip(app_.interp().get_var(var)));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  auto n = text::parse_float(v);
  return n && *n != 0;
}

void ProxyControl::_init_proxy_var_traces() {
  shell::print("[调试] _init_proxy_var_traces被调用");
  if (_proxy_traces_initialized) {
    shell::print("[调试] _proxy_traces_initialized为True，跳过初始化");
    return;
  }
  struct Row {
    const char* var;
    bool require_enabled;
  } rows[] = {{proxy_http_var, true},   {proxy_socks_var, true},   {proxy_ftp_var, true},
              {proxy_telnet_var, true}, {proxy_enable_var, false}, {proxy_u_disable_var, false}};
  for (auto& r : rows) {
    std::string name = r.var;
    bool req = r.require_enabled;
    // The two boxes with a command: Tk writes the variable (and runs this trace) before it
    // runs the command, which then finds the click applied already.
    bool has_command = name == proxy_enable_var || name == proxy_u_disable_var;
    app_.interp().trace_write(name, [this, name, req, has_command] {
      shell::print(std::string("[调试] trace回调触发，var=") + name + ", require_enabled=" + py_bool(req));
      if (_skip_next_proxy_trace) {
        shell::print("[调试] _skip_next_proxy_trace为True，跳过处理");
        _skip_next_proxy_trace = false;
        return;
      }
      const bool applies = !_suspend_proxy_traces;
      _handle_proxy_setting_change(req);
      if (has_command && applies && !box_write_applied_) {
        box_write_applied_ = true;
        // A write that no click made has no command after it: the mark ends with this event.
        app_.interp().after(0, [this] { box_write_applied_ = false; });
      }
    });
    shell::print(std::string("[调试] 已为变量") + name + "添加trace，require_enabled=" + py_bool(req));
  }
  _proxy_traces_initialized = true;
  shell::print("[调试] _init_proxy_var_traces初始化完成");
}

ProxyVars ProxyControl::read_vars() {
  auto& tcl = app_.interp();
  ProxyVars v;
  v.http = get_flag(proxy_http_var);
  v.socks = get_flag(proxy_socks_var);
  v.ftp = get_flag(proxy_ftp_var);
  v.telnet = get_flag(proxy_telnet_var);
  v.enable = get_flag(proxy_enable_var);
  v.u_disable = get_flag(proxy_u_disable_var);
  v.restrict = get_flag(proxy_restrict_var);
  v.restrict_sites = tcl.get_var(proxy_restrict_sites_var);
  v.http_port = tcl.get_var(proxy_http_port_var);
  v.socks_port = tcl.get_var(proxy_socks_port_var);
  v.ftp_port = tcl.get_var(proxy_ftp_port_var);
  v.telnet_port = tcl.get_var(proxy_telnet_port_var);
  return v;
}

void ProxyControl::_load_proxy_settings_from_file(bool preserve_enable) {
  std::error_code ec;
  if (!std::filesystem::exists(proxy_config_path, ec)) return;
  auto& tcl = app_.interp();
  auto finish = [&] {
    _suspend_proxy_traces = false;
    _update_proxy_button_color();
  };
  auto data = platform::read_file(proxy_config_path, &ec);
  if (!data) {
    finish();
    return;
  }
  ProxyVars v = read_vars();
  _suspend_proxy_traces = true;
  // Writes the variables that the load has reached, in the file's order; a bad value stops
  // the load at its key and what came before it stays set.
  auto apply = [&](const ProxyVars& nv) {
    tcl.set_var(proxy_http_var, nv.http ? 1 : 0);
    tcl.set_var(proxy_socks_var, nv.socks ? 1 : 0);
    tcl.set_var(proxy_ftp_var, nv.ftp ? 1 : 0);
    tcl.set_var(proxy_telnet_var, nv.telnet ? 1 : 0);
    tcl.set_var(proxy_enable_var, nv.enable ? 1 : 0);
    tcl.set_var(proxy_u_disable_var, nv.u_disable ? 1 : 0);
    tcl.set_var(proxy_restrict_var, nv.restrict ? 1 : 0);
    tcl.set_var(proxy_restrict_sites_var, nv.restrict_sites);
    tcl.set_var(proxy_http_port_var, nv.http_port);
    tcl.set_var(proxy_socks_port_var, nv.socks_port);
    tcl.set_var(proxy_ftp_port_var, nv.ftp_port);
    tcl.set_var(proxy_telnet_port_var, nv.telnet_port);
  };
  try {
    if (load_proxy_settings(*data, v, preserve_enable)) {
      apply(v);
      shell::print("[代理设置] 已从 " + proxy_config_path.string() + " 加载配置");
    }
  } catch (const std::exception& e) {
    apply(v);  // the keys read before the failure
    shell::print(std::string("[代理设置] 读取配置失败: ") + e.what());
  }
  finish();
}

void ProxyControl::_update_proxy_button_color() {
  if (app_.set_proxy_btn.empty() || !app_.interp().exists(app_.set_proxy_btn)) return;
  auto& tcl = app_.interp();
  if (get_flag(proxy_enable_var)) {
    tcl(app_.set_proxy_btn, "configure", "-bg", "green", "-fg", "white");
  } else {
    // The toolkit's own button face (the Windows system colour has no X11 name).
    static std::string face;
    if (face.empty()) {
      std::string probe = tcl.child_path(".", "probe");
      tcl("button", probe);
      face = tcl(probe, "cget", "-background");
      tcl("destroy", probe);
    }
    tcl(app_.set_proxy_btn, "configure", "-bg", face, "-fg", "black");
  }
}

std::vector<std::string> ProxyControl::_get_all_student_ips() {
  std::vector<std::string> out;
  if (!app_.roster) return out;
  {
    std::lock_guard<std::mutex> lk(app_.roster->mutex);
    if (app_.roster->student_info.empty()) return out;
    for (auto& row : app_.roster->student_info) {
      std::string ip = text::strip(row->get("学生机IP"));
      if (ip.empty()) continue;
      bool dup = false;
      for (auto& o : out) dup = dup || o == ip;
      if (!dup) out.push_back(ip);
    }
  }
  std::string listing = "[";
  for (std::size_t i = 0; i < out.size(); ++i) listing += (i ? ", " : "") + text::py_repr(out[i]);
  listing += "]";
  shell::print("[代理设置] 学生机列表（全表 " + std::to_string(out.size()) + " 台）: " + listing);
  return out;
}

Json ProxyControl::_collect_proxy_settings() {
  RecordContext ctx;
  ctx.teacher_ip = app_.server_ip.empty() ? app_.get_local_ip() : app_.server_ip;
  ctx.shared_port = proxyworker::ProxyWorkerSupervisor::SHARED_PORT();
  ctx.worker_base = shell::constants().SB_PROXY_WORKER_BASE;
  ctx.worker_span = shell::constants().SB_PROXY_WORKER_SPAN;
  try {
    Json pm = Json::object();
    for (auto& [ip, port] : proxy_pool->port_map(_get_all_student_ips())) pm[ip] = port;
    ctx.port_map = pm;
  } catch (const std::exception& e) {
    shell::print(std::string("[代理设置][B29] 生成端口映射失败: ") + e.what());
  }
  return collect_proxy_settings(read_vars(), ctx);
}

void ProxyControl::_save_proxy_settings_to_file(const Json& settings) {
  try {
    std::string doc = proxy_settings_ini(read_vars(), settings);
    std::filesystem::create_directories(proxy_config_path.parent_path());
    std::error_code ec;
    // Written to a temporary sibling first: a failed save leaves the old settings whole.
    if (!platform::write_file_atomic(proxy_config_path, doc, &ec)) throw std::runtime_error(ec.message());
    shell::print("[代理设置] 配置已保存到 " + proxy_config_path.string());
  } catch (const std::exception& e) {
    shell::print(std::string("[代理设置] 保存配置失败: ") + e.what());
  }
}

std::string ProxyControl::_sb_default_rules_path() {
  auto dir = proxy::sb_proxy_state_dir(app_.options().state_dir);
  static bool told = false;
  if (!told) {
    told = true;
    if (!dir)
      shell::print("[代理设置] 临时目录中没有可用的 sb_proxy 文件夹，站点限制无法生效");
    else if (!dir->note.empty())
      shell::print("[代理设置] " + dir->note);
  }
  if (!dir) return {};
  return (dir->path / "rules.json").string();
}

void ProxyControl::push_panel_event(PanelEvent ev) {
  _proxy_panel_events.push_back(std::move(ev));
  auto keep = static_cast<std::size_t>(shell::constants().proxy.SB_PROXY_PANEL_KEEP);
  while (_proxy_panel_events.size() > keep) _proxy_panel_events.pop_front();
}

void ProxyControl::push_panel_note(const std::string& detail, const std::string& status) {
  PanelEvent ev;
  ev.time = now_seconds();
  ev.kind = "note";
  ev.detail = detail;
  ev.status = status;
  push_panel_event(std::move(ev));
}

void ProxyControl::_write_proxy_site_rules(const Json& settings) {
  std::string path = _sb_default_rules_path();
  if (path.empty()) return;
  bool enabled = rules_enabled(settings);
  std::string sites = rules_sites(settings);
  try {
    std::string body = rules_json_text(settings, now_seconds());
    std::error_code ec;
    std::string tmp = path + ".tmp";
    if (!platform::write_temp_file(tmp, body, &ec, 0600)) throw std::runtime_error(ec.message());
    for (int attempt = 1;; ++attempt) {
      if (::rename(tmp.c_str(), path.c_str()) == 0) break;
      int e = errno;
      if ((e == EACCES || e == EPERM) && attempt < 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      throw std::runtime_error(std::error_code(e, std::generic_category()).message());
    }
    shell::print(std::string("[代理设置] 站点白名单已更新: enabled=") + py_bool(enabled) + " sites=" + text::py_repr(sites));
  } catch (const std::exception& e) {
    shell::print(std::string("[代理设置] 写 rules.json 失败: ") + e.what());
    return;
  }
  try {
    push_panel_note(rules_note(enabled, sites), "设置");
  } catch (...) {
  }
}

void ProxyControl::_handle_proxy_setting_change(bool require_enabled) {
  shell::print(std::string("[调试] _handle_proxy_setting_change被调用，require_enabled=") + py_bool(require_enabled));
  if (_suspend_proxy_traces) {
    shell::print("[调试] _suspend_proxy_traces为True，跳过处理");
    return;
  }
  Json settings = _collect_proxy_settings();
  shell::print("[代理设置] 当前配置: " + text::py_repr(settings));
  _save_proxy_settings_to_file(settings);
  _write_proxy_site_rules(settings);
  _refresh_restrict_widgets();
  _update_proxy_button_color();
  _sync_http_proxy_server(settings);
  bool eff = settings.value("effective_enabled", false), usb = settings.value("disable_usb", false),
       en = settings.value("enabled", false);
  if (require_enabled) {
    shell::print(std::string("[调试] require_enabled=True, effective_enabled=") + py_bool(eff) + ", disable_usb=" + py_bool(usb));
    if (!eff && !(en && usb)) shell::print("[代理设置] 未选择HTTP协议且未勾选禁用U盘，不下发代理命令");
  } else {
    shell::print(std::string("[调试] require_enabled=False, enabled=") + py_bool(en) + ", disable_usb=" + py_bool(usb));
  }
  shell::print("[调试] 满足下发条件，准备通知学生端");
  _notify_students_proxy_settings(settings);
}

void ProxyControl::_sync_http_proxy_server(const Json& settings) {
  bool want_on = false;
  try {
    if (!settings.is_object()) throw std::runtime_error("not a map");
    bool enabled = settings.value("enabled", false);
    if (enabled) {
      Json protocols = settings.contains("protocols") ? settings.at("protocols") : Json::object();
      if (!protocols.is_object()) throw std::runtime_error("not a map");
      Json http = protocols.contains("http") ? protocols.at("http") : Json::object();
      if (!http.is_object()) throw std::runtime_error("not a map");
      want_on = http.value("enabled", false);
    }
  } catch (...) {
    _log_proxy_event("[代理服务][教师端] 代理配置解析失败");
    return;
  }
  std::int64_t port = proxyworker::ProxyWorkerSupervisor::SHARED_PORT();
  if (want_on) {
    try {
      proxy_pool->set_enabled(true);
      proxy_pool->start_reaper();
    } catch (const std::exception& e) {
      _log_proxy_event(std::string("[代理服务][教师端] 启动状态回收线程失败: ") + e.what());
    }
    bool started = false;
    try {
      started = proxy_pool->start(true).has_value();
    } catch (const std::exception& e) {
      _log_proxy_event(std::string("[代理服务][教师端] 启动共享代理子进程失败: ") + e.what());
    }
    if (started) {
      try {
        if (http_proxy_server->is_running()) http_proxy_server->stop();
      } catch (const std::exception& e) {
        _log_proxy_event(std::string("[代理服务][教师端] 停主进程代理失败: ") + e.what());
      }
      _log_proxy_event("B29 架构: 共享代理子进程监听 " + proxy_bind_host + ":" + std::to_string(port) +
                       "，全班学生端连这一个端口；主进程不转发数据、不占代理线程");
      return;
    }
    std::string reason = proxy_pool->_last_error.empty() ? "未知原因" : proxy_pool->_last_error;
    _log_proxy_event("⚠ 共享代理子进程启动失败（" + reason +
                     "）—— 已回退到主进程代理。请确认代理子进程的程序文件与教师端程序在同一文件夹中。");
    try {
      if (http_proxy_server->start(proxy_bind_host, port))
        _log_proxy_event("HTTP代理（主进程兜底）监听 " + proxy_bind_host + ":" + std::to_string(port));
      else {
        _log_proxy_event("⚠ 主进程兜底也起不来：" + std::to_string(port) + " 可能被占用");
        // On Linux a port below 1024 also needs the right to bind it.
        _log_proxy_event("端口 " + std::to_string(port) +
                         " 也可能需要绑定低端口的权限（见 README），或用环境变量 SB_PROXY_SHARED_PORT 换一个端口");
      }
    } catch (const std::exception& e) {
      _log_proxy_event(std::string("⚠ 主进程兜底代理异常: ") + e.what());
    }
    return;
  }
  try {
    if (http_proxy_server->is_running()) http_proxy_server->stop();
  } catch (const std::exception& e) {
    _log_proxy_event(std::string("[代理服务][教师端] 停主进程代理失败: ") + e.what());
  }
  try {
    proxy_pool->set_enabled(false);
    proxy_pool->stop_reaper();
    proxy_pool->stop_all();
  } catch (const std::exception& e) {
    _log_proxy_event(std::string("[代理服务][教师端] 停止共享代理子进程失败: ") + e.what());
  }
  _log_proxy_event("B29: 共享代理子进程已收工，代理线程全部释放");
}

void ProxyControl::_notify_students_proxy_settings(const Json& settings) {
  std::vector<std::string> ips = _get_all_student_ips();
  if (ips.empty()) {
    shell::print("[代理设置] 没有在线学生机，跳过下发");
    return;
  }
  if (settings.value("disable_usb", false))
    shell::print("[USB控制][教师端] 将通知所有学生端禁用U盘");
  else
    shell::print("[USB控制][教师端] 将通知学生端恢复U盘可用状态");
  shell::print("[代理设置] 正在向 " + std::to_string(ips.size()) + " 台学生机广播代理设置");
  Json record = settings;
  const std::string teacher_ip = settings.value("teacher_ip", std::string());
  if (record.value("enabled", false) && is_loopback_address(teacher_ip)) {
    // A student machine would look for the proxy on itself: it is told the proxy is off (the
    // USB setting still goes out), and the panel says why.
    record["enabled"] = false;
    record["effective_enabled"] = false;
    const std::string why = "教师机没有局域网地址（" + (teacher_ip.empty() ? std::string("无") : teacher_ip) +
                            "），学生机连不到这个代理：学生端不会被设为使用代理";
    shell::print("[代理设置] " + why);
    push_panel_note(why, "设置");
  }
  const std::string message = proxy_notice_message(record);
  const std::int64_t shared = record.value("shared_port", std::int64_t{808});
  if (!notices_) {
    ProxyNoticeSender::Options o;
    o.port = app_.options().student_command_port;
    o.log = [](const std::string& line) { shell::print(line); };
    notices_ = std::make_unique<ProxyNoticeSender>(o);
  }
  notices_->notify(ips, message, shared);
}

bool ProxyControl::wait_for_notices(double timeout_s) { return !notices_ || notices_->wait_idle(timeout_s); }

std::map<std::string, NoticeOutcome> ProxyControl::notice_outcomes() const {
  if (!notices_) return {};
  return notices_->outcomes();
}

bool ProxyControl::proxy_running() {
  try {
    if (http_proxy_server->is_running()) return true;
    return proxy_pool->shared_status().value("alive", false);
  } catch (...) {
    return false;
  }
}

void ProxyControl::_apply_saved_proxy_switch() {
  if (!get_flag(proxy_enable_var)) return;
  _sync_http_proxy_server(_collect_proxy_settings());
  if (!proxy_running()) {
    _suspend_proxy_traces = true;
    app_.interp().set_var(proxy_enable_var, 0);
    _suspend_proxy_traces = false;
    _sync_http_proxy_server(_collect_proxy_settings());
    shell::print("[代理设置] 保存的“启用教师端代理”未能生效（代理没有启动），已显示为关闭");
  }
  _update_proxy_button_color();
}

}  // namespace proxyui
