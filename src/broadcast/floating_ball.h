// The floating control ball: a small borderless window near the top right corner that stays
// above everything while the main window is iconified. A click brings the console back, a drag
// moves the ball, a right click opens its menu: the whole-class exit, restart and shutdown,
// the full- and half-screen broadcast, the broadcast quality (presets and a dialog of sliders)
// and the end of the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/class_commands.h"

namespace tk {
class Interp;
struct Event;
}  // namespace tk

namespace shell {
class ComputerLabLayout;
}

namespace broadcast {

class FloatingBall {
 public:
  // Records the main window and the ball's picture; no window is made until show().
  FloatingBall(shell::ComputerLabLayout& app, std::string icon_path);
  // Ends the whole-class commands still running (between two machines) and waits for them.
  ~FloatingBall();
  FloatingBall(const FloatingBall&) = delete;
  FloatingBall& operator=(const FloatingBall&) = delete;

  void show();
  void on_drag_start(const tk::Event& e);
  void on_drag_motion(const tk::Event& e);
  void on_drag_end(const tk::Event& e);
  void on_click();
  void show_context_menu(const tk::Event& e);
  // The broadcast entries' states from the running broadcast, and the quality selection.
  void _refresh_broadcast_menu_items();
  void stop_broadcast_from_ball();
  void toggle_halfscreen_broadcast();
  // The menu's "退出": the broadcast and the proxy are wound down as by the main window's
  // close, which then ends in exit_application.
  void quit_from_menu();
  // The application exit routine: never returns (unless a test replaced the process exit).
  void exit_application();

  // ---- broadcast quality ----
  // The preset that the current budget and threshold match, else "自定义".
  static std::string _quality_label_now();
  void _apply_quality_preset(std::int64_t pps, double tol);
  void open_quality_settings();
  void _on_pps_move();
  void _on_tol_move();
  void _quality_save();
  void _quality_sync_scales();
  void _refresh_tune_labels();
  void _quality_tick();
  void _quality_reset();
  void _quality_close();

  // ---- whole-class commands (UI thread; the sending runs on a thread of its own per use) ----
  void exit_all_students();
  void restart_all_students();
  void shutdown_all_students();
  // The time-outs and pauses of the whole-class commands (tests shorten them).
  ClassCommandTimings class_command_timings;
  // Runs on the UI thread once a whole-class command has ended (after its result box).
  std::function<void(const std::string& which, const ClassCommandResult&)> on_class_command_done;

  // The text of the live readings (tests make it fail).
  std::function<std::string()> quality_readings;

  const std::string& icon_path() const { return icon_path_; }
  const std::string& ball_window() const { return ball_window_; }
  const std::string& menu() const { return menu_; }
  const std::string& canvas() const { return canvas_; }
  std::optional<int> _idx_stop_full, _idx_half;
  // Tk variable and widget names (empty until made).
  const std::string& quality_var() const { return _quality_var; }
  const std::string& quality_menu() const { return quality_menu_; }
  const std::string& quality_window() const { return _quality_window; }
  const std::string& pps_scale() const { return _pps_scale; }
  const std::string& tol_scale() const { return _tol_scale; }
  const std::string& pps_txt() const { return _pps_txt; }
  const std::string& tol_txt() const { return _tol_txt; }
  const std::string& live_txt() const { return _live_txt; }

 private:
  struct Senders;
  bool window_exists();
  bool quality_window_exists();
  void build_menu();
  void keep_on_top();
  // A photo of the ball's size made from the photo `icon`; notes what of it is visible.
  std::string composed_picture(const std::string& icon);
  // Cuts the ball's window to its picture (or to the disc when there is no picture).
  void apply_shape();
  // The ball's menu has closed: the ball goes back on top and draws itself anew.
  void menu_closed();
  void repaint();
  // Starts `run` on a thread of its own; its result comes back to the UI thread in a box.
  void start_class_command(const std::string& which, std::function<ClassCommandResult(StopSignal&)> run,
                           std::function<std::string(const ClassCommandResult&)> result_text);
  std::vector<std::string> roster_addresses(const std::string& failure_title, bool& ok);
  // Exit and restart: the roster's machines, the teacher's yes, then the thread.
  void command_roster(const std::string& which, const std::string& verb, const std::string& question_note,
                      const std::string& started_note,
                      ClassCommandResult (*send)(const std::vector<std::string>&, int, const ClassCommandTimings&,
                                                 StopSignal*),
                      std::string (*result_text)(const ClassCommandResult&));

  shell::ComputerLabLayout& app_;
  std::string icon_path_;
  std::string ball_window_;
  bool is_dragging_ = false;
  int x_ = 0, y_ = 0;
  // Where the gesture began on the screen, and the ball's corner then.
  int press_root_x_ = 0, press_root_y_ = 0, press_win_x_ = 0, press_win_y_ = 0;
  std::string icon_image_;
  std::vector<std::uint8_t> shape_;  // the picture's visible pixels; empty: the disc
  std::string canvas_;
  bool drag_moved_ = false;
  std::string menu_, quality_menu_;
  std::string raise_after_;  // a pending re-raise
  std::string _quality_var;
  std::string _quality_window;
  std::string _pps_var, _tol_var, _pps_txt, _tol_txt, _live_txt;
  std::string _pps_scale, _tol_scale;
  // The sliders' commands act only once the dialog is on the screen: a scale rounds its
  // variable to its resolution when it is made, and that must not reach the live settings.
  bool quality_armed_ = false;
  std::shared_ptr<Senders> senders_;
};

}  // namespace broadcast
