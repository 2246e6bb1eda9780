// The seat canvas: the room drawn from the screen's size, and the roster painted onto the seats.
#include <algorithm>
#include <set>

#include "monitor/monitor.h"
#include "records/podium_text.h"
#include "records/records.h"
#include "roster/roster.h"
#include "roster/seat_file.h"
#include "seatmap/layout.h"
#include "seatmap/seat_rules.h"
#include "seatmap/seat_text.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace seatmap {

namespace {

const SeatFont kIdFont = {"TkDefaultFont", 10, true};
const SeatFont kNameFont = {"TkDefaultFont", 10, false};
const SeatFont kTimeFont = {"TkDefaultFont", 8, false};

// A seat text keeps this far from the box's edges: clear of its outline.
constexpr double kBoxInset = 2;

// The font as the word list Tk takes: family, size and, where set, "bold". Measuring and drawing
// both go through here, so a text is measured in the font it is then drawn in.
std::vector<std::string> font_words(const SeatFont& f, int size) {
  std::vector<std::string> w = {f.family, std::to_string(size)};
  if (f.bold) w.push_back("bold");
  return w;
}

}  // namespace

SeatMap::SeatMap(shell::ComputerLabLayout& app) : app_(app) {}

// Creates the canvas widget and routes its events to the handlers. The bindings hold `this`, so
// the map must outlive them.
void SeatMap::build_canvas() {
  auto& tcl = app_.interp();
  canvas = ".seats";
  tcl("canvas", canvas, "-bg", "white");
  tcl("pack", canvas, "-fill", "both", "-expand", 1);
  // The canvas is never scrolled: the event's window position is its canvas position.
  tcl.bind(canvas, "<Button-1>", [this](const tk::Event& e) {
    on_drag_start(e.x, e.y);
    return std::string();
  });
  tcl.bind(canvas, "<B1-Motion>", [this](const tk::Event& e) {
    on_drag_motion(e.x, e.y);
    return std::string();
  });
  tcl.bind(canvas, "<ButtonRelease-1>", [this](const tk::Event& e) {
    on_drag_end(e.x, e.y);
    return std::string();
  });
  tcl.bind(canvas, "<Button-3>", [this](const tk::Event& e) {
    on_right_click(e.x, e.y, e.x_root, e.y_root);
    return std::string();
  });
  // The podium follows the canvas's visible height (the window framed, full screen or not).
  tcl.bind(canvas, "<Configure>", [this](const tk::Event&) {
    // Only the podium and the texts over it move here; the seats keep their coordinates whatever
    // size the canvas takes.
    place_podium();
    return std::string();
  });
  // While screen polling runs, a double click opens the live view of the seat.
  tcl.bind(canvas, "<Double-Button-1>", [this](const tk::Event& e) {
    // Tk runs this in place of the Button-1 binding for the second press, while both releases
    // still reach on_drag_end: the second release comes without an on_drag_start of its own.
    app_.monitor->on_canvas_double_click(e.x, e.y);
    return std::string();
  });
}

std::vector<SeatSlot> SeatMap::_create_computer_layout() { return default_layout(); }

std::pair<int, int> SeatMap::screen_size() {
  auto& tcl = app_.interp();
  return {std::stoi(tcl("winfo", "screenwidth", ".")), std::stoi(tcl("winfo", "screenheight", "."))};
}

// Draws one box with its texts and registers both under `computer_id`. The box takes 0.9 of the
// cell, so neighbours in the grid stay 0.1 of a cell apart; the texts are centred at 0.45, half
// the box.
void SeatMap::create_seat(const std::string& computer_id, double x, double y, double c, bool at_start_up) {
  auto& tcl = app_.interp();
  int rect = std::stoi(tcl(canvas, "create", "rectangle", x, y, x + 0.9 * c, y + 0.9 * c, "-outline", "black", "-width", 2,
                           "-fill", "white"));
  computer_rects.set(computer_id, rect);
  SeatItems items;
  items.x = x;
  items.y = y;
  items.cell_size = c;
  // `items` does not hold the new item's id until this returns, so refit_seat_text does not yet
  // know it as one of the seat's own texts and fits it by itself.
  auto make = [&](double dy, const std::string& text, const char* fill, const SeatFont& font) {
    return add_seat_text(items, 0.45 * c, dy, text, fill, font);
  };
  items.id_text = make(0.2 * c, computer_id, "black", kIdFont);
  if (at_start_up) {
    items.name_text = make(0.4 * c, "", "black", kNameFont);
    items.homework_text = make(0.5 * c + 30, "", "black", kNameFont);
    items.time_text = make(0.6 * c, "", "gray", kTimeFont);
  } else {
    items.name_text = make(0.5 * c, "", "black", kNameFont);
    items.time_text = make(0.8 * c, "", "gray", kTimeFont);
  }
  // With every id now in `items`, the texts are fitted once more, this time against each other.
  refit_column(items);
  computer_texts.set(computer_id, items);
}

int SeatMap::add_seat_text(const SeatItems& seat, double dx, double dy, const std::string& text, const std::string& fill,
                           const SeatFont& font) {
  const int item = std::stoi(app_.interp()(canvas, "create", "text", seat.x + dx, seat.y + dy, "-fill", fill, "-font",
                                           font_words(font, font.size)));
  // The record must exist before the refit, which looks it up with at(). `shown` starts empty and
  // is filled in by the refit.
  seat_texts_[item] = SeatText{font, dx, dy, text};
  refit_seat_text(seat, item);
  return item;
}

void SeatMap::set_seat_text(const SeatItems& seat, int item, const std::string& text) {
  auto it = seat_texts_.find(item);
  // An item that add_seat_text did not draw has no designed font or place, so its text is written
  // as it is, without fitting.
  if (it == seat_texts_.end()) {
    app_.interp()(canvas, "itemconfigure", item, "-text", text);
    return;
  }
  it->second.text = text;
  refit_seat_text(seat, item);
}

std::string SeatMap::seat_text(int item) {
  std::string shown = app_.interp()(canvas, "itemcget", item, "-text");
  // If "ABCDEF" is shown cut as "ABC…", the caller gets "ABCDEF". If the canvas has since been
  // given "X", the two no longer match and the caller gets "X".
  auto it = seat_texts_.find(item);
  // (A text written on the canvas by other means is what it shows.)
  return it != seat_texts_.end() && it->second.shown == shown ? it->second.text : shown;
}

void SeatMap::delete_items(std::vector<int>& items) {
  for (int item : items) {
    // The canvas item and its fitting record go together; for an item that has no record the erase
    // does nothing.
    app_.interp().try_call({canvas, "delete", item});
    seat_texts_.erase(item);
  }
  items.clear();
}

double SeatMap::seat_line_width(const SeatFont& font, int size, const std::string& line) {
  // An empty line is 0 wide without asking Tk. Other lines cost a Tcl call each time, and fitting
  // may measure the same line at several sizes and lengths.
  return line.empty() ? 0.0 : std::stod(app_.interp()("font", "measure", font_words(font, size), line));
}

double SeatMap::seat_line_height(const SeatFont& font, int size) {
  return std::stod(app_.interp()("font", "metrics", font_words(font, size), "-linespace"));
}

// Fits one text after its content changed. The seat's number, name, time and homework texts share
// the box's height, so a change to one refits them all; any other text, such as a mark, is fitted
// alone.
void SeatMap::refit_seat_text(const SeatItems& seat, int item) {
  const std::optional<int> own[] = {seat.id_text, seat.name_text, seat.time_text, seat.homework_text};
  for (const auto& o : own)
    if (o && *o == item) return refit_column(seat, item);
  auto& tcl = app_.interp();
  SeatText& t = seat_texts_.at(item);
  // Must agree with the box size that create_seat draws.
  const double side = 0.9 * seat.cell_size;
  const double left = seat.x + kBoxInset, right = seat.x + side - kBoxInset;
  const double top = seat.y + kBoxInset, bottom = seat.y + side - kBoxInset;
  // The text stays centred where it was designed to be: its room is twice its nearer side's.
  const double cx = seat.x + t.dx;
  // For a cell of 100 at x = 0 the text may lie between 2 and 88: centred at 45 it has 2 * 43 = 86
  // pixels, centred at 20 only 2 * 18 = 36. A centre outside these edges gives 0, not a negative
  // room.
  const double room = 2 * std::max(0.0, std::min(cx - left, right - cx));
  const FittedText fitted =
      fit_seat_text(t.text, t.font.size, shell::constants().SIGNIN_LOG_TIP_MIN_FONT_SIZE, room,
                    [&](int size, const std::string& line) { return seat_line_width(t.font, size, line); });
  // Counted after fitting, from the text really drawn. An empty text has height 0, so its centre
  // is merely kept between top and bottom.
  const double lines = 1 + static_cast<double>(std::count(fitted.text.begin(), fitted.text.end(), '\n'));
  const double height = fitted.text.empty() ? 0 : lines * seat_line_height(t.font, fitted.size);
  tcl(canvas, "coords", item, cx, centre_between(seat.y + t.dy, height, top, bottom));
  tcl(canvas, "itemconfigure", item, "-text", fitted.text, "-font", font_words(t.font, fitted.size));
  // Remembered so that seat_text and refit_column can tell a fitted text from one written on the
  // canvas directly.
  t.shown = fitted.text;
}

// Collects the seat's own texts, has stack_seat_texts choose sizes and heights for them together,
// then writes all of them back, since a change to one may move or shrink the others.
void SeatMap::refit_column(const SeatItems& seat, int changed) {
  auto& tcl = app_.interp();
  // The seat's own texts, top to bottom as designed; the number keeps its place first (the marks
  // of marking are drawn about it).
  std::vector<int> items;
  // Skips ids still 0, a missing homework text and items without a record, so the at() calls below
  // cannot fail.
  for (const auto& o : {std::optional<int>(seat.id_text), std::optional<int>(seat.name_text),
                        std::optional<int>(seat.time_text), seat.homework_text})
    if (o && *o && seat_texts_.count(*o)) items.push_back(*o);
  // stack_seat_texts expects its texts from top to bottom. In a cell of 100 the start-up offsets
  // are 20, 40, 60 and, for homework, 50 + 30 = 80; in a cell of 400 homework (230) comes before
  // time (240). Equal offsets keep the order listed above.
  std::stable_sort(items.begin(), items.end(), [&](int a, int b) { return seat_texts_.at(a).dy < seat_texts_.at(b).dy; });
  const double side = 0.9 * seat.cell_size;
  const double left = seat.x + kBoxInset, right = seat.x + side - kBoxInset;
  std::vector<StackedText> column;
  // One width serves the whole column, so it shrinks to that of the text with the least room about
  // its centre.
  double room = right - left;
  for (int item : items) {
    SeatText& t = seat_texts_.at(item);
    // A text written on the canvas by other means is the text from now on.
    if (item != changed) {
      // The changed item is left out because its new text is not on the canvas yet: if its old one
      // had been written there directly, that would replace the new one. With `changed` 0 every
      // item is checked, as Tk numbers items from 1.
      const std::string shown = tcl(canvas, "itemcget", item, "-text");
      if (shown != t.shown) t.text = shown;
    }
    const double cx = seat.x + t.dx;
    room = std::min(room, 2 * std::max(0.0, std::min(cx - left, right - cx)));
    StackedText s;
    s.text = t.text;
    s.size = t.font.size;
    s.centre = seat.y + t.dy;
    // Where texts meet, their wanted tops are averaged by weight. If the number wants 10 and the
    // name, less the number's height, wants 0, the result is 1000 / 101 = 9.9, rounded to 10: the
    // number stays and the name gives way.
    s.weight = item == seat.id_text ? 100 : 1;
    // The font is copied into the function, so it does not depend on the record `t` refers to.
    s.width = [this, font = t.font](int size, const std::string& line) { return seat_line_width(font, size, line); };
    s.line_height = [this, font = t.font](int size) { return seat_line_height(font, size); };
    column.push_back(std::move(s));
  }
  const std::vector<StackedPlace> placed = stack_seat_texts(column, shell::constants().SIGNIN_LOG_TIP_MIN_FONT_SIZE, room,
                                                            seat.y + kBoxInset, seat.y + side - kBoxInset);
  for (std::size_t i = 0; i < items.size(); ++i) {
    SeatText& t = seat_texts_.at(items[i]);
    // `placed` has the order of `items`, so one index serves both. Only the height comes from the
    // stacking; the horizontal centre stays as designed.
    tcl(canvas, "coords", items[i], seat.x + t.dx, placed[i].centre);
    tcl(canvas, "itemconfigure", items[i], "-text", placed[i].fitted.text, "-font", font_words(t.font, placed[i].fitted.size));
    t.shown = placed[i].fitted.text;
  }
}

// Box and texts are looked up separately, and an id the map lacks changes nothing. Each of the two
// text changes refits the seat's whole column.
void SeatMap::paint_seat(const std::string& computer_id, const std::string& name, const std::string& time,
                         const std::string& fill) {
  auto& tcl = app_.interp();
  if (const int* rect = computer_rects.get(computer_id)) tcl(canvas, "itemconfigure", *rect, "-fill", fill);
  if (const SeatItems* items = computer_texts.get(computer_id)) {
    set_seat_text(*items, items->name_text, name);
    set_seat_text(*items, items->time_text, time);
  }
}

// Redraws the room from nothing. Every item id held in the maps dies with the canvas items, so the
// maps are emptied before any seat is created.
void SeatMap::_draw_layout(int width, int height) {
  auto& tcl = app_.interp();
  tcl(canvas, "delete", "all");
  computer_rects.clear();
  computer_texts.clear();
  seat_texts_.clear();
  grid_items.clear();
  const RoomGeometry g = room_geometry(width, height);
  cell_size = g.cell_size;

  // The podium and its label; place_podium() puts them in the strip below the seats.
  tcl(canvas, "create", "rectangle", 0, 0, 0, 0, "-fill", "#8B4513", "-outline", "black", "-width", 2, "-tags",
      kPodiumTag);
  // Tk stacks newer items on top: the label lies over the podium's rectangle, and the seats drawn
  // later lie over both.
  tcl(canvas, "create", "text", 0, 0, "-text", "讲台", "-fill", "white", "-font",
      std::vector<std::string>{"TkDefaultFont", std::to_string(records::kPodiumLabelFontSize), "bold"}, "-tags",
      kPodiumLabelTag);

  // With start_x 10 and a cell of 100, column 2 begins at 10 + 2 * 100 = 210.
  auto grid_corner = [&](const SeatSlot& s) -> std::pair<double, double> {
    return {g.start_x + s.col * g.cell_size, g.start_y + s.row * g.cell_size};
  };
  auto draw = [&](const std::string& id, std::pair<double, double> corner) {
    // A position placed by hand wins over the grid cell.
    if (const Position* p = computer_positions.get(id)) corner = {p->x, p->y};
    create_seat(id, corner.first, corner.second, g.cell_size, true);
  };
  // The drawing order also becomes the order of computer_rects, which decides which seat seat_at
  // finds where boxes overlap.
  if (!active_computers) {
    for (const auto& slot : computers) draw(seat_id(slot.id), grid_corner(slot));
  } else {
    for (const auto& id : *active_computers) {
      // An id that matches no default slot starts at the grid's first corner, unless
      // computer_positions has a place for it.
      std::pair<double, double> corner{g.start_x, g.start_y};
      for (const auto& slot : computers)
        if (seat_id(slot.id) == id) {
          corner = grid_corner(slot);
          break;
        }
      draw(id, corner);
    }
  }
  // Set before place_podium, whose strip is worked out from this size; otherwise the podium would
  // follow the previous one.
  _layout_basis = std::make_pair(width, height);
  // Deleting everything took the sign-in tip and countdown too: they go back over the podium.
  place_podium();
}

PodiumStrip SeatMap::podium_strip() {
  auto& tcl = app_.interp();
  // The size the room was drawn for comes first, so that podium and seats agree; before any
  // drawing, the records' basis or else the screen's size stands in.
  const auto [width, height] =
      _layout_basis ? *_layout_basis : app_.records ? app_.records->_signin_log_layout_basis() : screen_size();
  // Stays 0 while there is no canvas widget to ask.
  int shown = 0;
  if (!canvas.empty() && tcl.exists(canvas)) shown = std::stoi(tcl("winfo", "height", canvas));
  const double least = records::least_podium_height([&](int size) {
    return std::stod(tcl("font", "metrics", std::vector<std::string>{"TkDefaultFont", std::to_string(size), "bold"},
                         "-linespace"));
  });
  // The namespace must be written out: the bare name would find this member function instead.
  return seatmap::podium_strip(width, height, shown, least);
}

void SeatMap::place_podium() {
  auto& tcl = app_.interp();
  // Nothing can be placed before build_canvas has run or once the widget is gone.
  if (canvas.empty() || !tcl.exists(canvas)) return;
  const PodiumStrip s = podium_strip();
  tcl(canvas, "coords", kPodiumTag, s.left, s.top, s.right, s.bottom);
  tcl(canvas, "coords", kPodiumLabelTag, (s.left + s.right) / 2, (s.top + s.bottom) / 2);
  // The tip over it, then the countdown on the label's line.
  if (app_.records) {
    app_.records->_draw_signin_log_tip();
    app_.records->_draw_signin_countdown();
  }
}

void SeatMap::draw_grid(double width, double height, double grid_spacing, double start_x, double start_y) {
  auto& tcl = app_.interp();
  // The old lines go first, so repeated calls do not pile up grids; the ids collected below are
  // what the next call removes.
  for (int item : grid_items) tcl.try_call({canvas, "delete", item});
  grid_items.clear();
  const std::vector<std::string> dash = {"2", "2"};
  for (double y : lattice_lines(lattice_first(start_y, grid_spacing), grid_spacing, height))
    grid_items.push_back(std::stoi(tcl(canvas, "create", "line", 0, y, width, y, "-dash", dash, "-fill", "#cccccc")));
  for (double x : lattice_lines(lattice_first(start_x, grid_spacing), grid_spacing, width))
    grid_items.push_back(std::stoi(tcl(canvas, "create", "line", x, 0, x, height, "-dash", dash, "-fill", "#cccccc")));
}

// ---- canvas queries ----

void SeatMap::set_outline(const std::string& computer_id, const std::string& colour) {
  if (const int* rect = computer_rects.get(computer_id)) app_.interp()(canvas, "itemconfigure", *rect, "-outline", colour);
}

std::optional<int> SeatMap::current_item() {
  // Tk itself keeps the tag "current" on the topmost item under the mouse pointer; with none there
  // the list is empty.
  auto found = app_.interp().call_list({canvas, "find", "withtag", "current"});
  if (found.empty()) return std::nullopt;
  return std::stoi(found.front());
}

// Boxes are compared first, then, if `texts_too`, the number, name and time texts. Homework texts
// and marks are not compared, so they give no seat.
std::optional<std::string> SeatMap::seat_of_item(int item, bool texts_too) {
  for (const auto& [id, rect] : computer_rects)
    if (rect == item) return id;
  if (texts_too)
    for (const auto& [id, items] : computer_texts)
      if (items.id_text == item || items.name_text == item || items.time_text == item) return id;
  return std::nullopt;
}

std::optional<std::string> SeatMap::seat_at(double x, double y) {
  auto& tcl = app_.interp();
  for (const auto& [id, rect] : computer_rects) {
    std::vector<std::string> coords;
    try {
      // Asks the canvas for the box's present corners instead of using the stored x and y. A box
      // that cannot be read is passed over and the search goes on.
      coords = tcl.call_list({canvas, "coords", rect});
    } catch (const tk::TclError&) {
      continue;
    }
    // Tk gives an empty list for an item that no longer exists.
    if (coords.size() != 4) continue;
    double v[4];
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      auto d = text::parse_float(coords[i]);
      ok = ok && d.has_value();
      v[i] = d.value_or(0);
    }
    // A box drawn at 10 with a cell of 100 spans 10 to 100, and both ends count as inside. Where
    // boxes overlap, the first in order wins.
    if (ok && v[0] <= x && x <= v[2] && v[1] <= y && y <= v[3]) return id;
  }
  return std::nullopt;
}

// ---- the roster on the seats ----

int SeatMap::update_student_display(const roster::StudentInfo& rows) {
  auto& tcl = app_.interp();
  // Blanking comes first so that a seat without a row does not keep its former student.
  for (const auto& [id, items] : computer_texts) {
    set_seat_text(items, items.name_text, "");
    set_seat_text(items, items.time_text, "");
  }
  for (const auto& [id, rect] : computer_rects) tcl(canvas, "itemconfigure", rect, "-fill", "white");
  // A set, so two rows for one seat count once; the later row is the one left showing.
  std::set<std::string> painted;
  for (const auto& row : rows) {
    std::string seat = row->get("座位号");
    if (seat.empty()) continue;
    // Brings "5" to the "05" the seats are keyed by; a row whose seat is not on the map is
    // skipped.
    std::string id = seat_id_of(seat);
    const SeatItems* items = computer_texts.get(id);
    if (!items) continue;
    SeatView view = update_view(*row);
    paint_seat(id, view.name, view.time, view.fill);
    painted.insert(id);
  }
  return static_cast<int>(painted.size());
}

void SeatMap::refresh_display() {
  const auto& rows = app_.roster->student_info;
  for (const auto& id : computer_texts.keys()) {
    const SeatItems* items = computer_texts.get(id);
    if (!items) continue;
    // The row is found by the number the seat displays, not by its key, and seat_text gives that
    // number whole even when the box shows it cut.
    std::string shown = seat_text(items->id_text);
    auto row = row_of_seat(rows, shown);
    // A seat without a row is painted blank and white, which clears a student no longer in the
    // roster.
    SeatView view = row ? refresh_view(*row) : SeatView{"", "", "white"};
    paint_seat(id, view.name, view.time, view.fill);
  }
}

// Reads and converts the file before touching the shared roster: a failure throws and leaves the
// old rows and headers in place.
void SeatMap::reread_roster(const std::string& unreadable_prefix) {
  const std::string path = app_.roster->file_path.value_or("");
  auto [table, err] = roster::_read_seat_file_to_df(path);
  if (!table) throw std::runtime_error(unreadable_prefix + err.value_or(""));
  roster::StudentInfo rows = roster::table_to_student_info(*table);
  // Held only while headers and rows are replaced, so code taking the same mutex sees them change
  // together and does not wait for the file.
  std::lock_guard<std::mutex> lock(app_.roster->mutex);
  app_.roster->csv_headers = table->columns;
  app_.roster->student_info = std::move(rows);
}

void SeatMap::show_reread_error(const std::exception& e, const std::string& operation) {
  // Names the operation and the file, and goes on a line of its own below the exception's text.
  std::string where = "在 " + operation + " 中重新读取 " + app_.roster->file_path.value_or("") + " 时出错";
  tk::show_error(app_.interp(), "错误", std::string("重新导入文件失败: ") + e.what() + "\n" + where);
}

}  // namespace seatmap
