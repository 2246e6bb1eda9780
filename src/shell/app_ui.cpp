#include "shell/app.h"

#include "broadcast/floating_ball.h"
#include "broadcast/screen_broadcast.h"
#include "filesend/filesend.h"
#include "homework/homework.h"
#include "marking/marking.h"
#include "monitor/monitor.h"
#include "platform/files.h"
#include "platform/program.h"
#include "proxyui/proxy_control.h"
#include "proxyworker/supervisor.h"
#include "records/records.h"
#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "shell/constants.h"
#include "shell/lan_address.h"
#include "shell/print.h"
#include "shell/tray.h"
#include "shell/window_place.h"
#include "tk/fit.h"
#include "studentlink/studentlink.h"
#include "text/env.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/windows.h"
#include "tk/tk.h"

namespace shell {

AppOptions AppOptions::defaults() {
  AppOptions o;
  std::error_code ec;
  o.work_dir = std::filesystem::current_path(ec);
  o.program_dir = platform::program_folder();
  o.state_dir = platform::user_temp_dir();
  return o;
}

ComputerLabLayout::ComputerLabLayout(tk::Interp& root, AppOptions options) : root_(root), options_(std::move(options)) {
  auto& tcl = root_;
  // 1-2. The main window and its close handler.
  tcl("wm", "title", ".", "机房计算机布局图");
  if (options_.fullscreen) tcl("wm", "attributes", ".", "-fullscreen", 1);
  _is_exiting = false;
  try {
    tcl("wm", "protocol", ".", "WM_DELETE_WINDOW", tcl.callback([this] { _on_main_window_close(); }));
  } catch (...) {
  }
  // 3-4. Seat map and roster state.
  seatmap = std::make_unique<seatmap::SeatMap>(*this);
  roster = std::make_unique<roster::Roster>(*this);
  roster->student_net_guess = [this] { return _sb_guess_student_net(); };
  // 5. The teacher's address.
  server_ip = get_local_ip();
  // 6. The proxy objects (nothing is started).
  proxyui = std::make_unique<proxyui::ProxyControl>(*this);
  // 7-12. Drag state and positions live on the seat map; then the student link (chat history,
  // shutdown list, connectivity), screen polling, the records, file transfer and broadcast.
  studentlink = std::make_unique<studentlink::StudentLink>(*this);
  monitor = std::make_unique<monitor::Monitor>(*this);
  homework = std::make_unique<homework::Homework>(*this);
  records = std::make_unique<records::Records>(*this);
  marking = std::make_unique<marking::Marking>(*this);
  filesend = std::make_unique<filesend::FileSend>(*this);
  broadcast = std::make_unique<broadcast::ScreenBroadcast>(*this);
  // Temporaries of writes that died with an earlier run (a killed process) go before anything
  // is written: the folders of the positions, the class database, the settings and the
  // sign-in logs (class / lesson folders below it).
  for (const auto& [dir, depth] : {std::pair{options_.work_dir, 0}, std::pair{roster->class_db_folder(), 0},
                                   std::pair{program_folder() / "config", 0}, std::pair{records->signin_log_root(), 2}})
    platform::remove_stale_temp_files(dir, depth);
  // 13. The screen size that the room is laid out for.
  int screen_w = std::stoi(tcl("winfo", "screenwidth", "."));
  int screen_h = std::stoi(tcl("winfo", "screenheight", "."));
  // 14-17. Top bar, clock, toolbar, buttons 1 to 10.
  build_top_bar();
  update_time();
  build_toolbar_container();
  build_toolbar_buttons_1_to_10();
  // 18-19. The proxy settings state, loaded from dl.ini.
  proxyui->create_variables();
  proxyui->_init_proxy_var_traces();
  proxyui->_load_proxy_settings_from_file(false);
  proxyui->_apply_saved_proxy_switch();
  proxyui->_update_proxy_button_color();
  // 20. The self test, when asked for.
  try {
    if (constants().SB_PROXY_SELFTEST || env::on_words("SB_PROXY_SELFTEST"))
      tcl.after(12000, [this] { proxyui->_proxy_selftest(); });
  } catch (...) {
  }
  // 21. Every start leaves the site restriction off in the rules file; the saved sites stay.
  try {
    text::Json rules = text::Json::object();
    rules["effective_enabled"] = false;
    rules["restrict_enabled"] = text::lower(tcl.get_var(proxyui::ProxyControl::proxy_restrict_var)) == "1";
    rules["restrict_sites"] = tcl.get_var(proxyui::ProxyControl::proxy_restrict_sites_var);
    proxyui->_write_proxy_site_rules(rules);
  } catch (...) {
  }
  // 22-23. Buttons 11 and 12, then the first scrolling check.
  build_toolbar_buttons_11_and_12();
  tcl("update", "idletasks");
  _update_button_scroll_state();
  // 24-25. The seat canvas and the adjust-mode menus.
  seatmap->build_canvas();
  seatmap->build_adjust_menus();
  // 26-28. The status server (it starts the homework worker first).
  print("[提示] 心跳监测机制已移除，改为被动接收学生端状态更新");
  if (options_.start_servers) studentlink->start_status_receiver();
  // 29-30. The other menus, the room and the saved positions.
  seatmap->build_other_menus();
  seatmap->computers = seatmap->_create_computer_layout();
  seatmap->load_computer_positions();
  seatmap->_draw_layout(screen_w, screen_h);
  // 31. Escape: key press anywhere in the application, key release in the main window.
  tcl.bind("all", "<Escape>", [this](const tk::Event& e) { return on_escape_press(e.widget); });
  tcl.bind(".", "<KeyRelease-Escape>", [this](const tk::Event&) { return on_escape_release(); });
  // However the main window goes (a window's minimise button takes it along), the ball is there
  // to bring it back.
  tcl.bind(".", "<Unmap>", [this](const tk::Event& e) {
    if (e.widget == ".") on_main_window_unmapped();
    return std::string();
  }, true);
  // 32-33.
  try {
    tcl("focus", "-force", ".");
  } catch (...) {
  }
  tcl("option", "add", "*Font", "TkDefaultFont");
  // 34. The sign-in server, bound to the teacher's address.
  if (options_.start_servers) studentlink->start_tcp_server();
  // 35-36. The tray icon, and one more scrolling check once the window has its size.
  _setup_tray_icon();
  tcl.after(100, [this] { _update_button_scroll_state(); });
}

ComputerLabLayout::~ComputerLabLayout() {
  // Nothing of this application may run after it: its timers, variable traces, close handler
  // and windows go with it (a test may build another application in the same interpreter).
  // The student-link servers go first: they hand work to the homework queue, the roster and
  // the records, which go before the student link itself. Then the homework worker: an upload
  // still running uses the roster and the student link.
  if (studentlink) studentlink->stop();
  if (homework) homework->stop_submissions();
  alive_.reset();
  for (auto& id : root_.call_list({"after", "info"})) root_.try_call({"after", "cancel", id});
  for (const char* v : {proxyui::ProxyControl::proxy_http_var, proxyui::ProxyControl::proxy_socks_var,
                        proxyui::ProxyControl::proxy_ftp_var, proxyui::ProxyControl::proxy_telnet_var,
                        proxyui::ProxyControl::proxy_enable_var, proxyui::ProxyControl::proxy_u_disable_var})
    root_.try_call({"unset", "-nocomplain", v});
  root_.try_call({"wm", "protocol", ".", "WM_DELETE_WINDOW", ""});
  tray_icon.reset();
  if (root_.exists(".")) {
    for (auto& w : root_.call_list({"winfo", "children", "."})) root_.try_call({"destroy", w});
    root_.try_call({"bind", "all", "<Escape>", ""});
    root_.try_call({"bind", ".", "<KeyRelease-Escape>", ""});
    root_.try_call({"bind", ".", "<Unmap>", ""});
  }
}

UiHandle ComputerLabLayout::ui_handle() const { return UiHandle(root_.poster(), alive_); }

std::string ComputerLabLayout::get_local_ip() {
  LanAddressSources s;
  s.route_probes = ROUTE_PROBE_ADDRESSES();
  return shell::get_local_ip(s);
}

std::string ComputerLabLayout::_sb_guess_student_net() {
  try {
    return student_net_of(get_local_ip());
  } catch (...) {
    return {};
  }
}

void ComputerLabLayout::_setup_tray_icon() {
  if (!options_.tray) return;
  try {
    auto ico_path = program_folder() / "ico" / "2.ico";
    std::error_code ec;
    if (!std::filesystem::exists(ico_path, ec)) {
      print("托盘图标不存在: " + ico_path.string());
      return;
    }
    tray_icon = std::make_unique<TrayIcon>(root_, ico_path.string(), "教师机", "退出", [this] { _on_tray_exit(); });
  } catch (const std::exception& e) {
    print(std::string("初始化系统托盘图标失败: ") + e.what());
  }
}

void ComputerLabLayout::_on_tray_exit() {
  // The tray's exit winds the broadcast and the proxy down like the close button does.
  try {
    root_.after(0, [this] { _on_main_window_close(); });
  } catch (const std::exception& e) {
    print(std::string("退出程序失败: ") + e.what());
  }
}

void ComputerLabLayout::_on_main_window_close() {
  if (_is_exiting) return;
  _is_exiting = true;
  try {
    if (broadcast && broadcast->_screen_broadcasting) broadcast->stop_fullscreen_broadcast(false);
  } catch (...) {
  }
  try {
    if (root_.get_var(proxyui::ProxyControl::proxy_enable_var) == "1")
      print("[代理设置] 退出程序前，自动关闭教师端代理");
    // The switch is written off and applied once: the write's own trace is told to let it be.
    proxyui->_skip_next_proxy_trace = true;
    root_.set_var(proxyui::ProxyControl::proxy_enable_var, 0);
    proxyui->_skip_next_proxy_trace = false;
    proxyui->_handle_proxy_setting_change(true);
  } catch (const std::exception& e) {
    print(std::string("[代理设置] 关闭程序时清理代理失败: ") + e.what());
  }
  try {
    proxyui->proxy_pool->stop_all();
  } catch (const std::exception& e) {
    print(std::string("[代理设置][B28] 清理代理子进程失败: ") + e.what());
  }
  // Give the "proxy off" notice a few seconds to reach the student machines.
  try {
    proxyui->wait_for_notices(3.0);
  } catch (...) {
  }
  ball().exit_application();
}

std::string ComputerLabLayout::exit_fullscreen() {
  // Hidden with the main window, a window holding the input grab would keep it: the console,
  // its ball included, would take no input at all. The main window stays until it is closed.
  if (tk::grab_goes_with_main(root_)) return "break";
  try {
    root_("wm", "attributes", ".", "-fullscreen", 0);
  } catch (...) {
  }
  root_("wm", "iconify", ".");
  ball().show();
  return "break";
}

std::string ComputerLabLayout::on_escape_press(const std::string& widget) {
  // An Escape that closes a menu or a drop-down list, or that a window holding the grab takes
  // (a box or a chooser cancelled), does only that.
  escape_kept_ = tk::in_popup(root_, widget) || tk::grab_goes_with_main(root_);
  return escape_kept_ ? "break" : exit_fullscreen();
}

std::string ComputerLabLayout::on_escape_release() {
  if (!escape_kept_) return exit_fullscreen();
  escape_kept_ = false;
  return "break";
}

void ComputerLabLayout::on_main_window_unmapped() {
  std::string mapped;
  if (_is_exiting || !root_.exists(".") || !root_.try_call({"winfo", "ismapped", "."}, &mapped) || mapped == "1") return;
  if (tk::grab_goes_with_main(root_)) {
    // The window manager took it along with the window that holds the grab: both come back.
    root_.try_call({"wm", "deiconify", "."});
    return;
  }
  try {
    ball().show();
  } catch (...) {
  }
}

broadcast::FloatingBall& ComputerLabLayout::ball() {
  if (!floating_ball)
    floating_ball = std::make_unique<broadcast::FloatingBall>(*this, (program_folder() / "ico" / "1.ico").string());
  return *floating_ball;
}

void ComputerLabLayout::_center_child_window(const std::string& win, int width, int height) {
  try {
    root_("update", "idletasks");
    root_("update", "idletasks");
    // The size asked for is a minimum: the window grows to hold its texts.
    const tk::Extent fitted = tk::fit_placed(root_, win, width, height);
    width = fitted.width;
    height = fitted.height;
    int rx = std::stoi(root_("winfo", "x", "."));
    int ry = std::stoi(root_("winfo", "y", "."));
    int rw = std::stoi(root_("winfo", "width", "."));
    int rh = std::stoi(root_("winfo", "height", "."));
    place_on_screen(root_, win, child_box(rx, ry, rw, rh, width, height));
  } catch (...) {
    root_("wm", "geometry", win, std::to_string(width) + "x" + std::to_string(height));
  }
}

void ComputerLabLayout::show_help_picture(const std::string& win, const std::string& parent, const std::string& title,
                                          const std::filesystem::path& picture, std::string& image,
                                          std::function<void()> on_close) {
  std::error_code ec;
  if (!std::filesystem::exists(picture, ec)) {
    tk::show_warning(root_, "提示", "未找到说明图片文件：" + picture.string(), parent);
    return;
  }
  try {
    root_.try_call({"destroy", win});
    root_("toplevel", win);
    root_("wm", "title", win, title);
    root_("wm", "resizable", win, 0, 0);
    if (!image.empty()) root_.try_call({"image", "delete", image});
    image = root_("image", "create", "photo", "-file", picture.string());
    const int width = std::stoi(root_("image", "width", image));
    const int height = std::stoi(root_("image", "height", image));
    _center_window_on_screen(win, width, height);
    const std::string label = win + ".img";
    root_("label", label, "-image", image, "-borderwidth", 0);
    root_("pack", label);
    root_.bind(label, "<Button-1>", [on_close = std::move(on_close)](const tk::Event&) {
      on_close();
      return std::string();
    });
    root_("wm", "transient", win, parent);
    tk::grab_when_viewable(root_, win, 250);
    root_.try_call({"focus", "-force", win});
  } catch (const std::exception& e) {
    tk::show_error(root_, "错误", std::string("打开说明图片失败：") + e.what(), parent);
  }
}

void ComputerLabLayout::_center_window_on_screen(const std::string& win, int width, int height,
                                                 std::optional<int> most_height) {
  try {
    root_("update", "idletasks");
    const tk::Extent fitted = tk::fit_placed(root_, win, width, height);
    width = fitted.width;
    height = fitted.height;
    int sw = std::stoi(root_("winfo", "screenwidth", win));
    int sh = std::stoi(root_("winfo", "screenheight", win));
    place_on_screen(root_, win, screen_centre(sw, sh, width, height), most_height);
  } catch (...) {
    root_("wm", "geometry", win, std::to_string(width) + "x" + std::to_string(height));
  }
}

void ComputerLabLayout::set_window_icon(const std::string& win) {
  try {
    const auto ico = program_folder() / "ico" / "1.ico";
    std::error_code ec;
    if (!std::filesystem::exists(ico, ec)) return;
    root_("package", "require", "img::ico");
    const std::string img = root_("image", "create", "photo", "-file", ico.string(), "-format", "ico -index 0");
    root_("wm", "iconphoto", win, img);
  } catch (const std::exception&) {
  }
}

}  // namespace shell
