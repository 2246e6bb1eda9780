// ComputerLabLayout: the one application object of the console. It owns the main window and
// every piece of teacher-side state. Each feature keeps its state and operations on one object
// that the application owns (roster, seat map, student link ...); a feature reaches its
// neighbours through the application.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tk {
class Interp;
}

namespace broadcast {
class FloatingBall;
}

namespace roster {
class Roster;
}

namespace shell {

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
  const AppOptions& options() const { return options_; }

  // Sizes `win` to width x height and centres it over the main window.
  void _center_child_window(const std::string& win, int width, int height);
  // Sizes `win` to width x height and centres it on its screen.
  void _center_window_on_screen(const std::string& win, int width, int height);

  // The features.
  std::unique_ptr<roster::Roster> roster;

  std::unique_ptr<broadcast::FloatingBall> floating_ball;

 private:
  tk::Interp& root_;
  AppOptions options_;
};

}  // namespace shell
