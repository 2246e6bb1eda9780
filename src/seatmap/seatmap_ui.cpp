#include "seatmap/seatmap.h"

#include "shell/app.h"
#include "tk/tk.h"

namespace seatmap {

SeatMap::SeatMap(shell::ComputerLabLayout& app) : app_(app) {}

void SeatMap::build_canvas() {
  auto& tcl = app_.interp();
  canvas = ".seats";
  tcl("canvas", canvas, "-bg", "white");
  tcl("pack", canvas, "-fill", "both", "-expand", 1);
}

void SeatMap::build_adjust_menus() {
  auto& tcl = app_.interp();
  context_menu = ".seat_menu";
  tcl("menu", context_menu, "-tearoff", 0);
  empty_context_menu = ".empty_menu";
  tcl("menu", empty_context_menu, "-tearoff", 0);
  empty_click_x = empty_click_y = 0;
}

void SeatMap::build_other_menus() {
  auto& tcl = app_.interp();
  normal_mode_context_menu = ".normal_menu";
  tcl("menu", normal_mode_context_menu, "-tearoff", 0);
  no_name_context_menu = ".noname_menu";
  tcl("menu", no_name_context_menu, "-tearoff", 0);
  reset_context_menu = ".reset_menu";
  tcl("menu", reset_context_menu, "-tearoff", 0);
}

std::vector<SeatSlot> SeatMap::_create_computer_layout() { return {}; }
void SeatMap::load_computer_positions() {}
void SeatMap::_draw_layout(int width, int height) { _layout_basis = std::make_pair(width, height); }
void SeatMap::toggle_adjust_mode() { app_.feature_not_ready("学生机位置调整"); }
int SeatMap::update_student_display(const roster::StudentInfo&) { return 0; }
void SeatMap::refresh_display() {}
void SeatMap::clear_all_marks() {}

}  // namespace seatmap
