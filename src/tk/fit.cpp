#include "tk/fit.h"

#include <tk.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "tk/tk.h"

namespace tk {

namespace {

// A gap wider than this between two widgets of a row is not kept when the left one grows.
constexpr int kKeptGap = 6;
// Nor a margin wider than this between the last widget and the container's edge.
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

}  // namespace

Extent fit_placed(Interp& tcl, const std::string& container, int width, int height) {
  std::vector<Placed> items;
  for (const std::string& w : tcl.call_list({"place", "slaves", container}))
    if (auto p = read_place(tcl, w)) items.push_back(*p);

  for (Placed& p : items) {
    p.nw = p.w;
    p.nh = p.h;
    const std::string cls = tcl("winfo", "class", p.path);
    if (text_class(cls)) {
      p.nw = std::max(p.w, number(tcl, {"winfo", "reqwidth", p.path}));
      p.nh = std::max(p.h, number(tcl, {"winfo", "reqheight", p.path}));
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

  // Left to right: each widget starts no sooner than the right edge of every widget before it
  // on its row (plus what was left of their gap).
  std::vector<Placed*> order;
  for (Placed& p : items) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const Placed* a, const Placed* b) { return a->x < b->x; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    Placed& w = *order[i];
    for (std::size_t j = 0; j < i; ++j) {
      const Placed& v = *order[j];
      if (v.x >= w.x || !same_row(v, w)) continue;
      const int gap = std::clamp(w.x - (v.x + v.w), 0, kKeptGap);
      w.nx = std::max(w.nx, v.nx + v.nw + gap);
    }
  }

  // Top to bottom: a widget that now runs into one above it from another row starts below it.
  std::stable_sort(order.begin(), order.end(), [](const Placed* a, const Placed* b) { return a->y < b->y; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    Placed& w = *order[i];
    for (std::size_t j = 0; j < i; ++j) {
      const Placed& v = *order[j];
      if (same_row(v, w)) continue;
      const bool across = std::min(v.nx + v.nw, w.nx + w.nw) > std::max(v.nx, w.nx);
      const bool down = std::min(v.ny + v.nh, w.ny + w.nh) > std::max(v.ny, w.ny);
      if (across && down) w.ny = v.ny + v.nh;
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

Extent at_least_text(Interp& tcl, const std::string& widget, int width, int height) {
  return {std::max(width, number(tcl, {"winfo", "reqwidth", widget})),
          std::max(height, number(tcl, {"winfo", "reqheight", widget}))};
}

}  // namespace tk
