// ComputerLabLayout: the one application object of the console. It owns the main window and
// every piece of teacher-side state. Each feature keeps its state and operations on one object
// that the application owns (app.roster, app.seatmap, app.proxyui ...); a feature reaches its
// neighbours through the application.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tk/tk.h"

namespace broadcast {
class FloatingBall;
class ScreenBroadcast;
}  // namespace broadcast
namespace roster {
class Roster;
}
namespace seatmap {
class SeatMap;
}
namespace filesend {
class FileSend;
}
namespace proxyui {
class ProxyControl;
}
namespace studentlink {
class StudentLink;
}
namespace records {
class Records;
}
namespace monitor {
class Monitor;
}
namespace marking {
class Marking;
}
namespace homework {
class Homework;
}

namespace shell {

class TrayIcon;

// What a background thread keeps to hand work to the UI thread: the work runs there only
// while the application still exists, and is dropped after it has gone.
class UiHandle {
 public:
  UiHandle() = default;
  UiHandle(tk::Poster poster, std::weak_ptr<void> alive) : poster_(std::move(poster)), alive_(std::move(alive)) {}
  void post(std::function<void()> fn) const {
    poster_.post([alive = alive_, fn = std::move(fn)] {
      if (alive.lock()) fn();
    });
  }

 private:
  tk::Poster poster_;
  std::weak_ptr<void> alive_;
};

// Where the application keeps its files and which ports it serves. The console runs with the
// defaults; tests give each application its own folders and free ports.
struct AppOptions {
  std::filesystem::path work_dir;     // computer_positions.json, _internal/stu_info, the template
  std::filesystem::path program_dir;  // config/, ico/, img/ (the program folder)
  std::filesystem::path state_dir;    // the user's temporary folder (sb_proxy/ lies in it)
  int main_server_port = 8888;        // sign-in server
  int status_port = 5000;             // status and homework server
  int student_command_port = 6000;    // on student machines
  int student_control_port = 8889;    // on student machines
  int file_transfer_port = 8890;      // on student machines
  int screen_shot_port = 8891;        // on student machines
  int screen_broadcast_port = 8900;   // UDP
  bool start_servers = true;          // false: the servers are not started (window tests)
  bool fullscreen = true;
  bool tray = true;
  bool network_time = true;           // false: the clock skips its network query
  std::string proxy_worker_exe;       // the program started as the proxy worker; empty: this one

  // The console's own: working directory, the executable's folder, the user's temp folder.
  static AppOptions defaults();
};

class ComputerLabLayout {
 public:
  explicit ComputerLabLayout(tk::Interp& root, AppOptions options = AppOptions::defaults());
  ~ComputerLabLayout();
  ComputerLabLayout(const ComputerLabLayout&) = delete;
  ComputerLabLayout& operator=(const ComputerLabLayout&) = delete;

  tk::Interp& interp() { return root_; }
  // Take it on the UI thread, give it to the thread.
  UiHandle ui_handle() const;
  const AppOptions& options() const { return options_; }

  // ---- main window ----
  bool _is_exiting = false;
  std::string server_ip;  // the teacher's LAN address, chosen once

  // ---- top bar and toolbar (widget paths) ----
  std::string top_frame, label_frame, time_label, ip_label;
  std::string button_container_frame, button_canvas, button_inner_frame;
  bool _mouse_in_canvas = false;
  bool button_scroll_enabled = false;
  int button_scroll_speed = 15;
  std::string _scroll_after_id;  // empty: no step pending
  std::optional<int> _last_mouse_screen_x;
  std::optional<int> _last_mouse_screen_y;  // with it: whether the pointer is still on the band
  std::string adjust_pos_btn, download_btn, upload_btn, start_sign_in_btn, send_file_btn, mark_student_btn,
      set_homework_dir_btn, set_proxy_btn, send_message_btn, grade_registration_btn, fullscreen_broadcast_btn,
      statistics_btn;

  // ---- the features ----
  std::unique_ptr<seatmap::SeatMap> seatmap;
  std::unique_ptr<roster::Roster> roster;
  std::unique_ptr<studentlink::StudentLink> studentlink;
  std::unique_ptr<records::Records> records;
  std::unique_ptr<marking::Marking> marking;
  std::unique_ptr<homework::Homework> homework;
  std::unique_ptr<filesend::FileSend> filesend;
  std::unique_ptr<proxyui::ProxyControl> proxyui;
  std::unique_ptr<broadcast::ScreenBroadcast> broadcast;
  std::unique_ptr<monitor::Monitor> monitor;
  std::unique_ptr<broadcast::FloatingBall> floating_ball;
  std::unique_ptr<TrayIcon> tray_icon;

  // ---- teacher address (lan_address) ----
  std::string get_local_ip();
  std::string _sb_guess_student_net();

  // ---- clock ----
  void update_time(bool first_call = true);
  void _update_time_thread(const UiHandle& ui);
  void _update_local_time();

  // Writes the teacher's address into `ip_label` (red, with a warning, for a loopback one).
  void show_server_address(const std::string& address);

  // ---- toolbar scrolling ----
  void _update_button_scroll_state();
  void _on_button_canvas_configure();
  void _on_button_bar_mouse_move();
  void _continue_scroll_smooth();
  void _on_top_frame_mouse_move(int ex, int ey);
  void _on_top_frame_leave();
  void _on_button_canvas_enter();

  // ---- tray and shutdown ----
  void _setup_tray_icon();
  void _on_tray_exit();
  void _on_main_window_close();
  // Leaves full screen, iconifies the main window and shows the control ball; does nothing
  // while a window that goes with the main window holds the input grab.
  std::string exit_fullscreen();

  // Sizes `win` to width x height and centres it over the main window.
  void _center_child_window(const std::string& win, int width, int height);
  // Sizes `win` to width x height and centres it on its screen (at most `most_height` high: its
  // lists give way for that).
  void _center_window_on_screen(const std::string& win, int width, int height,
                                std::optional<int> most_height = std::nullopt);
  // Gives `win` the program's icon (ico/1.ico); a missing or unreadable icon leaves it as it is.
  void set_window_icon(const std::string& win);

  // A help picture in a modal window `win` over `parent`, sized to the picture and centred on
  // the screen; a click on the picture runs `on_close`. `image` keeps the photo's name from
  // one opening to the next. A missing or unreadable picture is told in a box over `parent`.
  void show_help_picture(const std::string& win, const std::string& parent, const std::string& title,
                         const std::filesystem::path& picture, std::string& image, std::function<void()> on_close);

  // The folder of the program's data: config/, ico/, img/.
  std::filesystem::path program_folder() const { return options_.program_dir; }

 private:
  void build_top_bar();
  void build_toolbar_container();
  void build_toolbar_buttons_1_to_10();
  void build_toolbar_buttons_11_and_12();
  void scroll_step(bool from_timer);
  std::string toolbar_button(const std::string& attr_label, const std::string& text, std::function<void()> command);
  std::string on_escape_press(const std::string& widget);
  std::string on_escape_release();
  void on_main_window_unmapped();
  // The control ball, made when the application has none.
  broadcast::FloatingBall& ball();

  tk::Interp& root_;
  AppOptions options_;
  std::string clock_after_id_;
  bool escape_kept_ = false;  // the last Escape press was another window's: so is its release
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace shell
