#include "shell/app.h"

#include "broadcast/floating_ball.h"
#include "platform/files.h"
#include "platform/program.h"
#include "roster/roster.h"
#include "shell/window_place.h"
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
  root_("wm", "title", ".", "机房计算机布局图");
  if (options_.fullscreen) root_("wm", "attributes", ".", "-fullscreen", 1);
  roster = std::make_unique<roster::Roster>(*this);
}

ComputerLabLayout::~ComputerLabLayout() = default;

void ComputerLabLayout::_center_child_window(const std::string& win, int width, int height) {
  try {
    root_("update", "idletasks");
    root_("update", "idletasks");
    int rx = std::stoi(root_("winfo", "x", "."));
    int ry = std::stoi(root_("winfo", "y", "."));
    int rw = std::stoi(root_("winfo", "width", "."));
    int rh = std::stoi(root_("winfo", "height", "."));
    root_("wm", "geometry", win, child_geometry(rx, ry, rw, rh, width, height));
  } catch (...) {
    root_("wm", "geometry", win, std::to_string(width) + "x" + std::to_string(height));
  }
}

void ComputerLabLayout::_center_window_on_screen(const std::string& win, int width, int height) {
  try {
    root_("update", "idletasks");
    int sw = std::stoi(root_("winfo", "screenwidth", win));
    int sh = std::stoi(root_("winfo", "screenheight", win));
    root_("wm", "geometry", win, screen_geometry(sw, sh, width, height));
  } catch (...) {
    root_("wm", "geometry", win, std::to_string(width) + "x" + std::to_string(height));
  }
}

}  // namespace shell
