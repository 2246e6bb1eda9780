// The seat map: the classroom canvas of seat boxes, its state and its operations.
//
// The rules behind it (geometry, the positions file, what a roster row shows on a seat, the
// teacher's seat change, the class reset, the restart message) are plain C++ in layout.h,
// positions_file.h, seat_rules.h and restart_command.h; the operations below put them on the
// canvas and run on the UI thread unless they say otherwise.
#pragma once

#include <map>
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

struct PodiumStrip;  // seatmap/layout.h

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

  // Every canvas item drawn for the seat apart from its box: the texts and the marks, which
  // move and go with the seat.
  std::vector<int> all_items() const {
    std::vector<int> out = {id_text, name_text, time_text};
    if (homework_text) out.push_back(*homework_text);
    out.insert(out.end(), absent_mark.begin(), absent_mark.end());
    out.insert(out.end(), unqualified_mark.begin(), unqualified_mark.end());
    if (send_mark) out.push_back(*send_mark);
    return out;
  }
};

// The top-left corner of a box placed by hand. `x_whole` / `y_whole`: the value came from the
// positions file as a JSON integer and is written back as one.
struct Position {
  double x = 0, y = 0;
  bool x_whole = false, y_whole = false;
};

// The font a seat text is drawn in where its box has room for it.
struct SeatFont {
  std::string family = "TkDefaultFont";
  int size = 10;
  bool bold = false;
};

struct DragData {
  std::optional<std::string> computer_id;
  double x = 0, y = 0;
  std::optional<std::string> name;  // the dragged student's name (name drags only)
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
  std::optional<int> temp_text;                     // the floating name label of a name drag
  std::optional<std::string> highlighted_computer;  // the drop target outlined "yellow"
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

  // ---- the room ----
  std::vector<SeatSlot> _create_computer_layout();
  // Draws podium and seats for a screen of width x height (everything on the canvas goes first).
  void _draw_layout(int width, int height);
  // The podium strip for the room as drawn and the canvas as now shown.
  PodiumStrip podium_strip();
  // Puts the podium, its label and the texts over it in the strip (the canvas changed size, or
  // the room was drawn); the seats stay where they are.
  void place_podium();
  // Replaces the dashed positioning grid.
  void draw_grid(double width, double height, double grid_spacing, double start_x, double start_y);

  // ---- adjust mode and the positions file (computer_positions.json in the working folder) ----
  // Toolbar command of "学生机位置调整"; leaving the mode saves the positions file.
  void toggle_adjust_mode();
  // "增加学生机" at (empty_click_x, empty_click_y), snapped to the grid.
  void add_computer();
  // "删除本机" for clicked_computer_id, then renumbering.
  void delete_computer();
  void renumber_computers();
  void save_computer_positions();
  // Reads the positions file; an invalid one gives the default layout and, once the main loop
  // runs, a message.
  void load_computer_positions();

  // ---- mouse ----
  // Button 1 press / motion / release at canvas position (x, y).
  void on_drag_start(double x, double y);
  void on_drag_motion(double x, double y);
  void on_drag_end(double x, double y);
  // Button 3 press at canvas position (x, y), screen position (x_root, y_root).
  void on_right_click(double x, double y, int x_root, int y_root);

  // ---- per-seat actions (menu commands on clicked_computer_id) ----
  void mark_as_normal_sign_in();
  void start_single_student_sign_in();
  void send_file_to_single_student();
  void restart_single_student();
  // Sends the restart message to each address in turn on the student command port, writing a
  // result line for each; returns the failures as (address, reason). Blocking: call it on a
  // background thread. Touches no state of the application.
  std::vector<std::pair<std::string, std::string>> _send_restart_student_command(const std::vector<std::string>& ip_list);

  // ---- the texts in the seat boxes ----
  // Draws `text` in `seat`'s box, centred at (dx, dy) from the box's top left corner, in `font`
  // or, where the box is too narrow for it, a smaller size down to the podium tip's smallest, cut
  // with "…" where still too wide; moved up or down as far as it must be to stay inside the box.
  // Returns the canvas item.
  int add_seat_text(const SeatItems& seat, double dx, double dy, const std::string& text, const std::string& fill,
                    const SeatFont& font);
  // Shows `text` in the seat text `item` of `seat` in the same way. The seat's own texts (its
  // number, name, time and homework state) are fitted together, one under the other: where the
  // box can hold them apart at the podium tip's smallest size, none runs into another.
  void set_seat_text(const SeatItems& seat, int item, const std::string& text);
  // The whole text of a canvas item (a seat text may be shown cut).
  std::string seat_text(int item);
  // Deletes these canvas items (a seat's mark) and empties the list.
  void delete_items(std::vector<int>& items);
  // A seat's name line, time line and fill.
  void paint_seat(const std::string& computer_id, const std::string& name, const std::string& time,
                  const std::string& fill);

  // ---- the roster on the seats ----
  // Blanks every seat, then shows each given row in its seat (name, time of day, fill by state);
  // returns how many distinct seats of the map received a row. Does not change the roster.
  int update_student_display(const roster::StudentInfo& rows);
  // Redraws every seat's name, time and fill from the roster.
  void refresh_display();

  // ---- class-wide commands of the background menu ----
  void reset_all_students_to_unsigned();
  // "一键清除所有标记".
  void clear_all_marks();

  // The seat whose box contains the canvas point (edges included), in computer_rects order.
  std::optional<std::string> seat_at(double x, double y);

 private:
  std::pair<int, int> screen_size();
  void create_seat(const std::string& computer_id, double x, double y, double c, bool at_start_up);
  void set_outline(const std::string& computer_id, const std::string& colour);
  std::optional<std::string> seat_of_item(int item, bool texts_too);
  std::optional<int> current_item();
  void unpost_menus();
  // The address of clicked_computer_id's machine; warns and gives nothing when there is none.
  std::optional<std::string> target_address();
  // The roster file read back into student_info and csv_headers (throws on failure).
  void reread_roster(const std::string& unreadable_prefix);
  void show_reread_error(const std::exception& e, const std::string& operation);
  void end_name_drag();
  void refit_seat_text(const SeatItems& seat, int item);
  // The seat's number, name, time and homework texts, one under the other without meeting
  // (`changed`: the one just given a new text).
  void refit_column(const SeatItems& seat, int changed = 0);
  double seat_line_width(const SeatFont& font, int size, const std::string& line);
  double seat_line_height(const SeatFont& font, int size);

  // The texts drawn in seat boxes, by canvas item: the font and place as designed (the centre,
  // from the box's corner), the whole text and what the box shows of it.
  struct SeatText {
    SeatFont font;
    double dx = 0, dy = 0;
    std::string text, shown;
  };
  std::map<int, SeatText> seat_texts_;

  shell::ComputerLabLayout& app_;
  bool positions_file_refused_ = false;  // the file was invalid: keep a copy before replacing it
};

// A roster seat number as a seat id: a whole number (blanks and a sign allowed) written with at
// least two digits ("5", " +5 ", "05" -> "05"; 100 -> "100"); any other text unchanged ("5.0").
std::string seat_id_of(const std::string& seat_number);
// A seat number as a seat id ("05", "61", "100").
std::string seat_id(long long number);

}  // namespace seatmap
