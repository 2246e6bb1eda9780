// The seat map: the classroom canvas of seat boxes, its state and its operations.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roster/student_record.h"
#include "text/ordered_map.h"

namespace shell {
class ComputerLabLayout;
}

namespace seatmap {

// A default seat of the room: its number and its grid cell.
struct SeatSlot {
  int id = 0;
  int row = 0;
  int col = 0;
};

// The canvas items and geometry of one seat box (everything but the box rectangle itself,
// which `computer_rects` holds). Items are Tk canvas item ids; 0 = none.
struct SeatItems {
  int id_text = 0;
  int name_text = 0;
  int time_text = 0;
  std::optional<int> homework_text;  // only seats drawn at start-up have one
  double x = 0, y = 0;
  double cell_size = 0;
  std::vector<int> absent_mark;      // box and text of the absent mark; empty = none
  std::vector<int> unqualified_mark; // the unqualified / missing-homework mark; empty = none
  std::optional<int> send_mark;      // the green send-success dot
};

struct Position {
  double x = 0, y = 0;
};

struct DragData {
  std::optional<std::string> computer_id;
  double x = 0, y = 0;
};

class SeatMap {
 public:
  explicit SeatMap(shell::ComputerLabLayout& app);

  // State shared with the other features (all touched on the UI thread only).
  bool adjust_mode = false;
  std::vector<int> grid_items;
  text::OrderedMap<std::string, SeatItems> computer_texts;
  text::OrderedMap<std::string, int> computer_rects;
  bool is_dragging = false;
  DragData drag_data;
  text::OrderedMap<std::string, Position> computer_positions;
  std::optional<std::string> clicked_computer_id;
  std::optional<std::vector<std::string>> active_computers;  // none: the 60 default seats
  std::vector<SeatSlot> computers;
  double cell_size = 0;
  std::optional<std::pair<int, int>> _layout_basis;
  double empty_click_x = 0, empty_click_y = 0;

  // Widget paths.
  std::string canvas;
  std::string context_menu, empty_context_menu, normal_mode_context_menu, no_name_context_menu, reset_context_menu;

  // Builds the canvas below the top bar and binds its mouse events (construction step).
  void build_canvas();
  // The context menus of adjust mode, and the others (construction steps).
  void build_adjust_menus();
  void build_other_menus();

  std::vector<SeatSlot> _create_computer_layout();
  void load_computer_positions();
  void _draw_layout(int width, int height);

  // Toolbar command of "学生机位置调整".
  void toggle_adjust_mode();

  // Blanks every seat, then shows each given row in its seat (name, time of day, fill by state);
  // returns how many distinct seats of the map received a row. Does not change the roster.
  int update_student_display(const roster::StudentInfo& rows);
  // Redraws every seat's name, time and fill from the roster.
  void refresh_display();
  // The background menu's "一键清除所有标记".
  void clear_all_marks();

 private:
  shell::ComputerLabLayout& app_;
};

// A roster seat number as a seat id: a whole number (blanks and a sign allowed) written with at
// least two digits ("5", " +5 ", "05" -> "05"; 100 -> "100"); any other text unchanged ("5.0").
std::string seat_id_of(const std::string& seat_number);

}  // namespace seatmap
