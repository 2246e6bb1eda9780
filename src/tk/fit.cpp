#include "tk/fit.h"

#include <tk.h>

#include <algorithm>
#include <map>
#include <vector>

#include "tk/tk.h"

namespace tk {

namespace {

// A margin wider than this between the last widget and the container's edge is not kept when
// the widgets grow.
constexpr int kKeptMargin = 10;

struct Placed {
  std::string path;
  int x = 0, y = 0, w = 0, h = 0;          // as placed
  int nx = 0, ny = 0, nw = 0, nh = 0;      // as fitted
  bool sized_w = false, sized_h = false;   // placed with an explicit size
};

bool text_class(const std::string& c) {
  static const char* names[] = {"Label", "Button", "Checkbutton", "Radiobutton",
                                "TLabel", "TButton", "TCheckbutton", "TRadiobutton"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return c == n; });
}

int number(Interp& tcl, std::initializer_list<Arg> words, int fallback = 0) {
  std::string out;
  if (!tcl.try_call(words, &out)) return fallback;
  try {
    return std::stoi(out);
  } catch (...) {
    return fallback;
  }
}

// An option of `w` as Tk keeps it, or "" where the widget has no such option.
std::string option(Interp& tcl, const std::string& w, const char* name) {
  std::string out;
  return tcl.try_call({w, "cget", name}, &out) ? out : std::string();
}

bool on(Interp& tcl, const std::string& value) {
  int b = 0;
  return Tcl_GetBoolean(tcl.raw(), value.c_str(), &b) == TCL_OK ? b != 0 : (Tcl_ResetResult(tcl.raw()), false);
}

// A screen distance ("2", "1m") in pixels; 0 for an empty or unreadable one.
int pixels(Interp& tcl, const std::string& distance) {
  return distance.empty() ? 0 : number(tcl, {"winfo", "pixels", ".", distance});
}

// The text as Tk lays it out in `font` (wrapped at `wrap` pixels when that is positive).
std::optional<Extent> layout_text(Interp& tcl, const std::string& font, const std::string& text, int wrap) {
  Tk_Window main = Tk_MainWindow(tcl.raw());
  if (!main) return std::nullopt;
  Tk_Font f = Tk_GetFont(tcl.raw(), main, font.c_str());
  if (!f) {
    Tcl_ResetResult(tcl.raw());
    return std::nullopt;
  }
  Extent e;
  Tk_TextLayout layout = Tk_ComputeTextLayout(f, text.c_str(), -1, wrap, TK_JUSTIFY_LEFT, 0, &e.width, &e.height);
  Tk_FreeTextLayout(layout);
  Tk_FreeFont(f);
  return e;
}

// The requested size of a widget made for the occasion (and destroyed again); nothing when it
// cannot be made with these options.
std::optional<Extent> probe_size(Interp& tcl, const std::vector<Arg>& make) {
  static const char* probe = ".tk_fit_probe";
  tcl.try_call({"destroy", probe});
  std::vector<Arg> words = make;
  words.insert(words.begin() + 1, Arg(probe));
  try {
    tcl.call(words);
  } catch (const TclError&) {
    return std::nullopt;
  }
  Extent e{number(tcl, {"winfo", "reqwidth", probe}), number(tcl, {"winfo", "reqheight", probe})};
  tcl.try_call({"destroy", probe});
  return e;
}

// The place options of `w` when it sits at plain pixel offsets from its master's top left.
std::optional<Placed> read_place(Interp& tcl, const std::string& w) {
  std::map<std::string, std::string> info;
  auto words = tcl.call_list({"place", "info", w});
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) info[words[i]] = words[i + 1];
  auto zero = [&](const char* k) { return info[k].empty() || std::stod(info[k]) == 0; };
  try {
    if (!zero("-relx") || !zero("-rely") || !info["-relwidth"].empty() || !info["-relheight"].empty() ||
        (!info["-anchor"].empty() && info["-anchor"] != "nw"))
      return std::nullopt;
    Placed p;
    p.path = w;
    p.x = std::stoi(info["-x"]);
    p.y = std::stoi(info["-y"]);
    p.sized_w = !info["-width"].empty();
    p.sized_h = !info["-height"].empty();
    p.w = p.sized_w ? std::stoi(info["-width"]) : number(tcl, {"winfo", "reqwidth", w});
    p.h = p.sized_h ? std::stoi(info["-height"]) : number(tcl, {"winfo", "reqheight", w});
    return p;
  } catch (...) {
    return std::nullopt;
  }
}

// The borders inside `w` that `place` measures its offsets from (a labelframe's caption,
// padding).
struct Insets {
  int left = 0, right = 0, top = 0, bottom = 0;
};
Insets inner_borders(Interp& tcl, const std::string& w) {
  Insets in;
  Tk_Window main = Tk_MainWindow(tcl.raw());
  Tk_Window win = main ? Tk_NameToWindow(tcl.raw(), w.c_str(), main) : nullptr;
  if (!win) {
    Tcl_ResetResult(tcl.raw());
    return in;
  }
  in.left = Tk_InternalBorderLeft(win);
  in.right = Tk_InternalBorderRight(win);
  in.top = Tk_InternalBorderTop(win);
  in.bottom = Tk_InternalBorderBottom(win);
  return in;
}

bool same_row(const Placed& a, const Placed& b) {
  const int overlap = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  return overlap > 0 && 2 * overlap >= std::min(a.h, b.h);
}

// Whether `w` was placed wholly over `v`.
bool inside(const Placed& w, const Placed& v) {
  return w.x >= v.x && w.y >= v.y && w.x + w.w <= v.x + v.w && w.y + w.h <= v.y + v.h;
}

// What a notebook needs to show each page at the size its page fits to.
Extent fit_notebook(Interp& tcl, const Placed& nb) {
  Extent need{nb.w, nb.h};
  for (const std::string& page : tcl.call_list({nb.path, "tabs"})) {
    int pw = number(tcl, {"winfo", "width", page}), ph = number(tcl, {"winfo", "height", page});
    // A notebook not yet laid out: its pages are about its size less a tab row.
    if (pw <= 1 || ph <= 1) {
      pw = nb.w - 4;
      ph = nb.h - 30;
    }
    const Extent fitted = fit_placed(tcl, page, pw, ph);
    need.width = std::max(need.width, nb.w + fitted.width - pw);
    need.height = std::max(need.height, nb.h + fitted.height - ph);
  }
  return need;
}

// ---- lists giving way ----

bool list_class(const std::string& c) { return c == "Listbox" || c == "Treeview" || c == "Text"; }

// The height of a list like `w` showing three rows.
int three_rows(Interp& tcl, const std::string& w, const std::string& cls) {
  std::optional<Extent> e;
  if (cls == "Listbox") {
    e = probe_size(tcl, {"listbox", "-height", 3, "-font", option(tcl, w, "-font"), "-borderwidth",
                         option(tcl, w, "-borderwidth"), "-highlightthickness", option(tcl, w, "-highlightthickness")});
  } else if (cls == "Treeview") {
    std::string style = option(tcl, w, "-style");
    e = probe_size(tcl, {"ttk::treeview", "-height", 3, "-show", option(tcl, w, "-show"), "-style",
                         style.empty() ? std::string("Treeview") : style});
  } else {
    e = probe_size(tcl, {"text", "-height", 3, "-font", option(tcl, w, "-font"), "-borderwidth",
                         option(tcl, w, "-borderwidth"), "-highlightthickness", option(tcl, w, "-highlightthickness"),
                         "-pady", option(tcl, w, "-pady")});
  }
  return e ? e->height : number(tcl, {"winfo", "reqheight", w});
}

// Whether a list lies among the widgets that pack or grid lay out below `w`.
bool holds_list(Interp& tcl, const std::string& w) {
  for (const char* manager : {"pack", "grid"})
    for (const std::string& c : tcl.call_list({manager, "slaves", w})) {
      std::string cls;
      if (tcl.try_call({"winfo", "class", c}, &cls) && (list_class(cls) || holds_list(tcl, c))) return true;
    }
  return false;
}

// A label whose text stands at its top: what lies below its text is empty.
bool top_text(Interp& tcl, const std::string& w, const std::string& cls) {
  if (cls != "Label" && cls != "TLabel") return false;
  const std::string anchor = option(tcl, w, "-anchor");
  return anchor == "n" || anchor == "nw" || anchor == "ne";
}

std::vector<Placed> placed_in(Interp& tcl, const std::string& container) {
  std::vector<Placed> items;
  for (const std::string& w : tcl.call_list({"place", "slaves", container}))
    if (auto p = read_place(tcl, w)) items.push_back(*p);
  return items;
}

int give_in(Interp& tcl, const std::string& container, int by, std::vector<PlacedBefore>* before);

// How much `p` can give of its height (and, with `before`, gives `by` of it).
int give_placed(Interp& tcl, const Placed& p, int by, std::vector<PlacedBefore>* before) {
  if (!p.sized_h || by <= 0) return 0;
  const std::string cls = tcl("winfo", "class", p.path);
  int room = 0;
  if (list_class(cls)) {
    room = p.h - three_rows(tcl, p.path, cls);
  } else if (top_text(tcl, p.path, cls)) {
    if (auto need = text_need(tcl, p.path)) room = p.h - need->height;
  } else if (cls == "TNotebook") {
    room = by;
    for (const std::string& page : tcl.call_list({p.path, "tabs"})) room = std::min(room, give_in(tcl, page, by, nullptr));
    if (before && room > 0)
      for (const std::string& page : tcl.call_list({p.path, "tabs"})) give_in(tcl, page, room, before);
  } else if (!tcl.call_list({"place", "slaves", p.path}).empty()) {
    room = give_in(tcl, p.path, by, before);
  } else if (holds_list(tcl, p.path)) {
    room = p.h - number(tcl, {"winfo", "reqheight", p.path});
  }
  const int given = std::clamp(room, 0, by);
  if (before && given > 0) tcl("place", "configure", p.path, "-height", p.h - given);
  return given;
}

void remember(const Placed& p, std::vector<PlacedBefore>& before) {
  for (const PlacedBefore& b : before)
    if (b.path == p.path) return;
  before.push_back({p.path, p.x, p.y, p.w, p.h, p.sized_w, p.sized_h});
}

// Lines across the container through its lists: a line that crosses only widgets able to give
// gives a pixel (all of them alike), and what lies wholly below it moves up. Pixel by pixel, the
// line whose widgets have the most to spare gives, so that the list with the most room gives
// first until it has no more than the next, and then they give in turn; until `by` is given or
// no line can give more.
int give_in(Interp& tcl, const std::string& container, int by, std::vector<PlacedBefore>* before) {
  const std::vector<Placed> placed = placed_in(tcl, container);
  std::vector<Placed> items = placed;
  std::vector<int> room(items.size()), shrink(items.size(), 0), lift(items.size(), 0);
  for (std::size_t i = 0; i < items.size(); ++i) room[i] = give_placed(tcl, items[i], by, nullptr);
  int given = 0;
  while (given < by) {
    int best_line = 0, best = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (room[i] <= 0) continue;
      for (int line : {items[i].y + 1, items[i].y + items[i].h / 2, items[i].y + items[i].h - 1}) {
        int can = by;
        for (std::size_t j = 0; j < items.size() && can > 0; ++j)
          if (items[j].y < line && line < items[j].y + items[j].h) can = std::min(can, room[j]);
        if (can > best) {
          best = can;
          best_line = line;
        }
      }
    }
    if (best <= 0) break;
    for (std::size_t j = 0; j < items.size(); ++j) {
      Placed& w = items[j];
      if (w.y < best_line && best_line < w.y + w.h) {
        --w.h;
        --room[j];
        ++shrink[j];
      } else if (w.y >= best_line) {
        --w.y;
        ++lift[j];
      }
    }
    ++given;
  }
  if (before)
    for (std::size_t j = 0; j < placed.size(); ++j) {
      if (!shrink[j] && !lift[j]) continue;
      remember(placed[j], *before);
      if (shrink[j]) give_placed(tcl, placed[j], shrink[j], before);
      if (lift[j]) tcl("place", "configure", placed[j].path, "-y", placed[j].y - lift[j]);
    }
  return given;
}

// ---- tree view columns ----

// What a cell or heading takes beside its text: 4 pixels at each side (the theme's padding
// before it, as much room after it).
constexpr int kCellPadding = 8;

std::string style_font(Interp& tcl, const std::string& style) {
  std::string font;
  tcl.try_call({"ttk::style", "lookup", style, "-font"}, &font);
  return font.empty() ? std::string("TkDefaultFont") : font;
}

int text_width(Interp& tcl, const std::string& font, const std::string& text) {
  int widest = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) widest = std::max(widest, number(tcl, {"font", "measure", font, line}));
    if (nl == std::string::npos) return widest;
    start = nl + 1;
  }
}

// Every item of the tree, with its depth.
void items_below(Interp& tcl, const std::string& tree, const std::string& parent, int depth,
                 std::vector<std::pair<std::string, int>>& out) {
  for (const std::string& item : tcl.call_list({tree, "children", parent})) {
    out.emplace_back(item, depth);
    items_below(tcl, tree, item, depth + 1, out);
  }
}

bool shows(Interp& tcl, const std::string& tree, const char* part) {
  for (const std::string& s : tcl.call_list({tree, "cget", "-show"}))
    if (s == part) return true;
  return false;
}

}  // namespace

std::vector<std::string> shown_columns(Interp& tcl, const std::string& tree) {
  std::vector<std::string> out;
  if (shows(tcl, tree, "tree")) out.push_back("#0");
  const std::vector<std::string> columns = tcl.call_list({tree, "cget", "-columns"});
  std::vector<std::string> display = tcl.call_list({tree, "cget", "-displaycolumns"});
  if (display.size() == 1 && display[0] == "#all") display = columns;
  for (const std::string& d : display) {
    // A display column may be given by its index.
    std::size_t i = 0;
    const bool index = !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (index && (i = std::stoul(d)) < columns.size())
      out.push_back(columns[i]);
    else
      out.push_back(d);
  }
  return out;
}

bool fixed_form(const std::string& value) {
  std::string v = value;
  while (!v.empty() && v.back() == ' ') v.pop_back();
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  if (v.empty()) return false;
  auto all_of = [&](const char* allowed) { return v.find_first_not_of(allowed) == std::string::npos; };
  if (std::count(v.begin(), v.end(), ':') >= 2 && all_of("0123456789abcdefABCDEF:.")) return true;
  for (const char* unit : {" KB", " MB", " GB", " B", "KB", "MB", "GB", "B", "%"}) {
    const std::string u = unit;
    if (v.size() > u.size() && v.compare(v.size() - u.size(), u.size(), u) == 0) {
      v.erase(v.size() - u.size());
      break;
    }
  }
  return !v.empty() && v.find_first_of("0123456789") != std::string::npos && all_of("0123456789.:-/ ") &&
         v.find("  ") == std::string::npos;
}

namespace {

// What a column's texts take: its heading with its fixed-form values, and its widest value of
// any form.
struct ColumnTexts {
  int whole = 0, widest = 0;
};

ColumnTexts column_texts(Interp& tcl, const std::string& tree, const std::string& column) {
  std::string style = option(tcl, tree, "-style");
  if (style.empty()) style = "Treeview";
  ColumnTexts out;
  if (shows(tcl, tree, "headings")) {
    const std::string heading = tcl(tree, "heading", column, "-text");
    if (!heading.empty()) out.whole = text_width(tcl, style_font(tcl, style + ".Heading"), heading) + kCellPadding;
  }
  const std::vector<std::string> columns = tcl.call_list({tree, "cget", "-columns"});
  const auto at = std::find(columns.begin(), columns.end(), column);
  const std::string font = style_font(tcl, style);
  int indent = 20;
  if (column == "#0") {
    std::string i;
    if (tcl.try_call({"ttk::style", "lookup", style, "-indent"}, &i) && !i.empty()) indent = pixels(tcl, i);
  }
  std::vector<std::pair<std::string, int>> items;
  items_below(tcl, tree, "", 0, items);
  for (const auto& [item, depth] : items) {
    std::string value;
    if (column == "#0") {
      value = tcl(tree, "item", item, "-text");
    } else {
      const std::vector<std::string> values = tcl.call_list({tree, "item", item, "-values"});
      const auto i = static_cast<std::size_t>(at - columns.begin());
      if (at == columns.end() || i >= values.size()) continue;
      value = values[i];
    }
    if (value.empty()) continue;
    // The tree column's text stands after its level's indent and the open/close indicator.
    const int need = (column == "#0" ? (depth + 1) * indent : 0) + text_width(tcl, font, value) + kCellPadding;
    out.widest = std::max(out.widest, need);
    if (fixed_form(value)) out.whole = std::max(out.whole, need);
  }
  out.widest = std::max(out.widest, out.whole);
  return out;
}

}  // namespace

int column_need(Interp& tcl, const std::string& tree, const std::string& column) {
  return column_texts(tcl, tree, column).whole;
}

void fit_columns(Interp& tcl, const std::string& tree, std::optional<int> most) {
  for (const std::string& c : shown_columns(tcl, tree)) {
    const ColumnTexts t = column_texts(tcl, tree, c);
    const int width = number(tcl, {tree, "column", c, "-width"});
    // (A tree column set to nothing stays hidden.)
    if (most && !(c == "#0" && width == 0))
      tcl(tree, "column", c, "-width", std::max(t.whole, std::min(t.widest, *most)));
    else if (width < t.whole)
      tcl(tree, "column", c, "-width", t.whole);
  }
}

int give_way(Interp& tcl, const std::string& container, int by, std::vector<PlacedBefore>& before) {
  return give_in(tcl, container, by, &before);
}

void put_back(Interp& tcl, const std::vector<PlacedBefore>& before) {
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    std::string manager;
    if (!tcl.try_call({"winfo", "manager", it->path}, &manager) || manager != "place") continue;
    std::vector<Arg> words = {"place", "configure", it->path, "-x", it->x, "-y", it->y};
    if (it->sized_w) words.insert(words.end(), {"-width", it->width});
    if (it->sized_h) words.insert(words.end(), {"-height", it->height});
    tcl.call(words);
  }
}

std::optional<Extent> text_need(Interp& tcl, const std::string& widget) {
  std::string cls;
  if (!tcl.try_call({"winfo", "class", widget}, &cls) || !text_class(cls)) return std::nullopt;
  const bool themed = cls[0] == 'T';

  std::string text = option(tcl, widget, "-text");
  const std::string var = option(tcl, widget, "-textvariable");
  if (!var.empty() && tcl.var_exists(var)) text = tcl.get_var(var);
  if (text.empty()) return std::nullopt;
  if (!option(tcl, widget, "-image").empty()) {
    const std::string compound = option(tcl, widget, "-compound");
    // The picture alone is shown.
    if (compound.empty() || compound == "none") return std::nullopt;
    // Text and picture together: Tk's own natural size is what they need.
    return Extent{number(tcl, {"winfo", "reqwidth", widget}), number(tcl, {"winfo", "reqheight", widget})};
  }

  std::string font = option(tcl, widget, "-font");
  std::string style;
  if (themed) {
    style = option(tcl, widget, "-style");
    if (style.empty()) style = cls;
    if (font.empty()) tcl.try_call({"ttk::style", "lookup", style, "-font"}, &font);
  }
  if (font.empty()) font = "TkDefaultFont";
  const auto laid = layout_text(tcl, font, text, pixels(tcl, option(tcl, widget, "-wraplength")));
  if (!laid) return std::nullopt;
  // One empty line: what a widget without text holds in the text's place.
  const auto empty_line = layout_text(tcl, font, "", 0);

  Extent around;
  if (themed) {
    // What the theme draws around the text with the padding taken away.
    const std::string cmd = cls == "TLabel"         ? "ttk::label"
                            : cls == "TButton"      ? "ttk::button"
                            : cls == "TCheckbutton" ? "ttk::checkbutton"
                                                    : "ttk::radiobutton";
    auto probe = probe_size(tcl, {cmd, "-text", "", "-style", style, "-padding", 0, "-width", 0});
    if (!probe) probe = probe_size(tcl, {cmd, "-text", "", "-style", style, "-width", 0});
    if (probe && empty_line) around = {probe->width, std::max(0, probe->height - empty_line->height)};
  } else {
    const int inset = pixels(tcl, option(tcl, widget, "-borderwidth")) + pixels(tcl, option(tcl, widget, "-highlightthickness"));
    around = {2 * inset, 2 * inset};
    if ((cls == "Checkbutton" || cls == "Radiobutton") && on(tcl, option(tcl, widget, "-indicatoron"))) {
      // The indicator's room, as Tk gives it in this font beside an empty text.
      const std::string cmd = cls == "Checkbutton" ? "checkbutton" : "radiobutton";
      if (auto probe = probe_size(tcl, {cmd, "-text", "", "-font", font, "-padx", 0, "-pady", 0, "-borderwidth", 0,
                                        "-highlightthickness", 0, "-indicatoron", 1}))
        around.width += probe->width;
    }
  }
  return Extent{laid->width + around.width, laid->height + around.height};
}

bool text_fits(Interp& tcl, const std::string& widget, int width, int height) {
  const auto need = text_need(tcl, widget);
  return !need || (need->width <= width && need->height <= height);
}

Extent at_least_text(Interp& tcl, const std::string& widget, int width, int height) {
  const auto need = text_need(tcl, widget);
  if (!need) return {width, height};
  // A text that does not fit gets the widget's natural room (its padding with it), or what the
  // text needs where that is more (a widget of a fixed width in characters).
  Extent out{width, height};
  if (need->width > width) out.width = std::max(need->width, number(tcl, {"winfo", "reqwidth", widget}));
  if (need->height > height) out.height = std::max(need->height, number(tcl, {"winfo", "reqheight", widget}));
  return out;
}

Extent fit_placed(Interp& tcl, const std::string& container, int width, int height) {
  std::vector<Placed> items;
  for (const std::string& w : tcl.call_list({"place", "slaves", container}))
    if (auto p = read_place(tcl, w)) items.push_back(*p);

  for (Placed& p : items) {
    p.nw = p.w;
    p.nh = p.h;
    const std::string cls = tcl("winfo", "class", p.path);
    if (text_class(cls)) {
      const Extent e = at_least_text(tcl, p.path, p.w, p.h);
      p.nw = e.width;
      p.nh = e.height;
    } else if (cls == "TNotebook") {
      const Extent e = fit_notebook(tcl, p);
      p.nw = e.width;
      p.nh = e.height;
    } else if (!tcl.call_list({"place", "slaves", p.path}).empty()) {
      const Insets in = inner_borders(tcl, p.path);
      const Extent e = fit_placed(tcl, p.path, p.w - in.left - in.right, p.h - in.top - in.bottom);
      p.nw = std::max(p.w, e.width + in.left + in.right);
      p.nh = std::max(p.h, e.height + in.top + in.bottom);
    }
    p.nx = p.x;
    // A text that grew taller stays centred on the line it was placed on.
    p.ny = std::max(0, p.y - (p.nh - p.h) / 2);
  }

  // Left to right. A widget that was placed clear of one before it on its row moves right by
  // as much as that one's right edge moved, when it would now meet it (the gap between them
  // stays); one that was placed partly over it (the plan's pixels overlap) starts clear of it.
  // A widget placed wholly over another (a close button on a banner) keeps its place on it.
  std::vector<Placed*> order;
  for (Placed& p : items) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const Placed* a, const Placed* b) { return a->x < b->x; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    Placed& w = *order[i];
    for (std::size_t j = 0; j < i; ++j) {
      const Placed& v = *order[j];
      if (v.x > w.x || !same_row(v, w)) continue;
      if (inside(w, v)) {
        w.nx = std::max(w.nx, w.x + v.nx - v.x);
        continue;
      }
      if (v.x == w.x) continue;
      const int right = v.nx + v.nw;
      if (w.x >= v.x + v.w) {
        const int moved = right - (v.x + v.w);
        if (moved > 0 && right >= w.nx) w.nx = std::max(w.nx, w.x + moved);
      } else {
        w.nx = std::max(w.nx, right);
      }
    }
  }

  // Top to bottom, the same for a widget below one of another row that it now runs into; a
  // widget that grew upwards into the one above it grows downwards instead.
  std::stable_sort(order.begin(), order.end(), [](const Placed* a, const Placed* b) { return a->y < b->y; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    Placed& w = *order[i];
    for (std::size_t j = 0; j < i; ++j) {
      const Placed& v = *order[j];
      if (inside(w, v)) {
        w.ny = std::max(w.ny, w.y + v.ny - v.y);
        continue;
      }
      if (v.y >= w.y || same_row(v, w)) continue;
      const bool across = std::min(v.nx + v.nw, w.nx + w.nw) > std::max(v.nx, w.nx);
      const int bottom = v.ny + v.nh;
      if (!across || bottom <= w.ny) continue;
      if (w.y >= v.y + v.h)
        w.ny = std::max(w.ny, w.y + std::max(0, bottom - (v.y + v.h)));
      else
        w.ny = std::max(w.ny, bottom);
    }
  }

  Extent need{width, height};
  for (const Placed& p : items) {
    const int margin_x = std::clamp(width - (p.x + p.w), 0, kKeptMargin);
    const int margin_y = std::clamp(height - (p.y + p.h), 0, kKeptMargin);
    need.width = std::max(need.width, p.nx + p.nw + margin_x);
    need.height = std::max(need.height, p.ny + p.nh + margin_y);
    if (p.nx == p.x && p.ny == p.y && p.nw == p.w && p.nh == p.h) continue;
    std::vector<Arg> words = {"place", "configure", p.path, "-x", p.nx, "-y", p.ny};
    if (p.sized_w || p.nw != p.w) words.insert(words.end(), {"-width", p.nw});
    if (p.sized_h || p.nh != p.h) words.insert(words.end(), {"-height", p.nh});
    tcl.call(words);
  }
  return need;
}

}  // namespace tk
