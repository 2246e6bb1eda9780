// Keeping a toplevel on the screen: the box, the window manager's frame around it, and the
// scrolled body of a window that the screen cannot hold.
#include <X11/Xlib.h>
#include <tk.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "shell/window_place.h"
#include "tk/fit.h"
#include "tk/tk.h"

namespace shell {

namespace {

constexpr int kBar = 16;  // scroll bar thickness
constexpr int kFrameTries = 100;  // 20 ms apart: how long a window manager may take to frame

// The body of a window larger than its screen: its widgets (placed at pixel offsets) move by
// the scrolled amount.
struct BodyScroll {
  std::string win, vbar, hbar, vcmd, hcmd;
  int body_w = 0, body_h = 0;  // the whole body
  int view_w = 0, view_h = 0;  // what the window shows of it
  int off_x = 0, off_y = 0;
};

std::map<std::string, std::shared_ptr<BodyScroll>>& scrolls() {
  static std::map<std::string, std::shared_ptr<BodyScroll>> m;
  return m;
}

// The widgets a window's lists moved and shrank to fit its screen, as they were before.
std::map<std::string, std::vector<tk::PlacedBefore>>& given_way() {
  static std::map<std::string, std::vector<tk::PlacedBefore>> m;
  return m;
}

// How a window was last placed: the box it asked for, the height it may take at most, and the
// placing's number (each placing of a window replaces the one before it, and its wait for the
// frame).
struct Placing {
  WindowBox wanted;
  std::optional<int> most_height;
  unsigned long number = 0;
};

std::map<std::string, Placing>& placings() {
  static std::map<std::string, Placing> m;
  return m;
}

int to_int(const std::string& s, int fallback = 0) {
  try {
    return std::stoi(s);
  } catch (...) {
    return fallback;
  }
}

void show_offsets(tk::Interp& tcl, BodyScroll& s) {
  auto part = [](int off, int view, int body) {
    const double b = std::max(1, body);
    return std::vector<std::string>{std::to_string(off / b), std::to_string(std::min(1.0, (off + view) / b))};
  };
  if (!s.vbar.empty()) {
    auto p = part(s.off_y, s.view_h, s.body_h);
    tcl.try_call({s.vbar, "set", p[0], p[1]});
  }
  if (!s.hbar.empty()) {
    auto p = part(s.off_x, s.view_w, s.body_w);
    tcl.try_call({s.hbar, "set", p[0], p[1]});
  }
}

void scroll_to(tk::Interp& tcl, BodyScroll& s, int off_x, int off_y) {
  off_x = std::clamp(off_x, 0, std::max(0, s.body_w - s.view_w));
  off_y = std::clamp(off_y, 0, std::max(0, s.body_h - s.view_h));
  const int dx = off_x - s.off_x, dy = off_y - s.off_y;
  s.off_x = off_x;
  s.off_y = off_y;
  if (dx || dy) {
    for (const std::string& w : tcl.call_list({"place", "slaves", s.win})) {
      if (w == s.vbar || w == s.hbar) continue;
      std::map<std::string, std::string> info;
      auto words = tcl.call_list({"place", "info", w});
      for (std::size_t i = 0; i + 1 < words.size(); i += 2) info[words[i]] = words[i + 1];
      tcl.try_call({"place", "configure", w, "-x", to_int(info["-x"]) - dx, "-y", to_int(info["-y"]) - dy});
    }
  }
  for (const std::string& bar : {s.vbar, s.hbar})
    if (!bar.empty()) tcl.try_call({"raise", bar});
  show_offsets(tcl, s);
}

// The scroll bar's command: "moveto F" or "scroll N units|pages".
int scrolled(const std::vector<std::string>& a, int off, int view, int body) {
  if (a.size() >= 2 && a[0] == "moveto") return static_cast<int>(std::stod(a[1]) * body);
  if (a.size() >= 3 && a[0] == "scroll") return off + to_int(a[1]) * (a[2] == "pages" ? view * 9 / 10 : 30);
  return off;
}

void remove_scroll(tk::Interp& tcl, const std::string& win) {
  auto it = scrolls().find(win);
  if (it == scrolls().end()) return;
  auto s = it->second;
  scroll_to(tcl, *s, 0, 0);
  for (const std::string& bar : {s->vbar, s->hbar})
    if (!bar.empty()) tcl.try_call({"destroy", bar});
  for (const std::string& cmd : {s->vcmd, s->hcmd})
    if (!cmd.empty()) tcl.delete_command(cmd);
  scrolls().erase(it);
}

// What is kept for a window goes with it.
void forget_when_destroyed(tk::Interp& tcl, const std::string& win) {
  static std::set<std::string> watched;
  if (!watched.insert(win).second) return;
  tcl.bind(
      win, "<Destroy>",
      [&tcl, win](const tk::Event& e) {
        if (e.widget != win) return std::string();
        auto it = scrolls().find(win);
        if (it != scrolls().end()) {
          for (const std::string& cmd : {it->second->vcmd, it->second->hcmd})
            if (!cmd.empty()) tcl.delete_command(cmd);
          scrolls().erase(it);
        }
        given_way().erase(win);
        placings().erase(win);
        watched.erase(win);
        return std::string();
      },
      true);
}

// Shows the part view_w x view_h of a body of body_w x body_h in `win`, scroll bars included.
void scroll_body(tk::Interp& tcl, const std::string& win, int body_w, int body_h, int view_w, int view_h, bool vertical,
                 bool horizontal) {
  remove_scroll(tcl, win);
  auto s = std::make_shared<BodyScroll>();
  s->win = win;
  s->body_w = body_w;
  s->body_h = body_h;
  s->view_w = view_w - (vertical ? kBar : 0);
  s->view_h = view_h - (horizontal ? kBar : 0);
  std::weak_ptr<BodyScroll> weak = s;
  if (vertical) {
    s->vbar = win + ".body_vscroll";
    s->vcmd = tcl.command([&tcl, weak](const std::vector<std::string>& a) {
      if (auto p = weak.lock()) scroll_to(tcl, *p, p->off_x, scrolled(a, p->off_y, p->view_h, p->body_h));
      return std::string();
    });
    tcl("ttk::scrollbar", s->vbar, "-orient", "vertical", "-command", s->vcmd);
    tcl("place", s->vbar, "-x", view_w - kBar, "-y", 0, "-width", kBar, "-height", s->view_h);
  }
  if (horizontal) {
    s->hbar = win + ".body_hscroll";
    s->hcmd = tcl.command([&tcl, weak](const std::vector<std::string>& a) {
      if (auto p = weak.lock()) scroll_to(tcl, *p, scrolled(a, p->off_x, p->view_w, p->body_w), p->off_y);
      return std::string();
    });
    tcl("ttk::scrollbar", s->hbar, "-orient", "horizontal", "-command", s->hcmd);
    tcl("place", s->hbar, "-x", 0, "-y", view_h - kBar, "-width", s->view_w, "-height", kBar);
  }
  scrolls()[win] = s;
  // The mouse wheel scrolls the body too, except over widgets that scroll by themselves.
  if (vertical) {
    for (const char* seq : {"<Button-4>", "<Button-5>", "<MouseWheel>"})
      tcl.bind(win, seq, [&tcl, weak](const tk::Event& e) {
        auto p = weak.lock();
        if (!p) return std::string();
        std::string cls;
        tcl.try_call({"winfo", "class", e.widget}, &cls);
        if (cls == "Listbox" || cls == "Treeview" || cls == "Text" || cls == "Canvas" || cls == "TCombobox" ||
            cls == "Spinbox")
          return std::string();
        const int step = e.button == 4 || e.delta > 0 ? -60 : 60;
        scroll_to(tcl, *p, p->off_x, p->off_y + step);
        return std::string();
      }, true);
  }
  forget_when_destroyed(tcl, win);
  scroll_to(tcl, *s, 0, 0);
}

void apply(tk::Interp& tcl, const std::string& win, const Placing& placing, FrameExtents frame) {
  WindowBox wanted = placing.wanted;
  const int sw = to_int(tcl("winfo", "screenwidth", win)), sh = to_int(tcl("winfo", "screenheight", win));
  // Laid out as built, then fitted to the screen anew.
  remove_scroll(tcl, win);
  auto given = given_way().find(win);
  if (given != given_way().end()) {
    tk::put_back(tcl, given->second);
    given_way().erase(given);
  }
  WindowBox box = keep_on_screen(sw, sh, wanted, frame);
  // A window higher than the screen (or than it may be) first lets its lists give way, so that
  // its buttons stay in view; only what is left over scrolls.
  const int most = std::min(box.height, placing.most_height.value_or(box.height));
  if (most < wanted.height) {
    std::vector<tk::PlacedBefore>& before = given_way()[win];
    const int lower = tk::give_way(tcl, win, wanted.height - most, before);
    forget_when_destroyed(tcl, win);
    wanted.height -= lower;
    wanted.y += lower / 2;
    box = keep_on_screen(sw, sh, wanted, frame);
  }
  bool vertical = box.height < wanted.height, horizontal = box.width < wanted.width;
  // A scroll bar beside the body rather than over it, where the screen has the room.
  if (vertical && !horizontal) {
    box.width = wanted.width + kBar;
    box = keep_on_screen(sw, sh, box, frame);
    horizontal = box.width < wanted.width + kBar;
  }
  if (horizontal && !vertical) {
    box.height = wanted.height + kBar;
    box = keep_on_screen(sw, sh, box, frame);
    vertical = box.height < wanted.height + kBar;
  }
  tcl("wm", "geometry", win, geometry_text(box));
  if (vertical || horizontal)
    scroll_body(tcl, win, wanted.width, wanted.height, box.width, box.height, vertical, horizontal);
  else
    remove_scroll(tcl, win);
}

// The frame the window manager put around `win`, once it has; nullopt until then.
std::optional<FrameExtents> frame_extents(tk::Interp& tcl, const std::string& win) {
  std::string mapped, frame_id;
  if (!tcl.try_call({"winfo", "ismapped", win}, &mapped) || mapped != "1") return std::nullopt;
  if (!tcl.try_call({"wm", "frame", win}, &frame_id)) return std::nullopt;
  Tk_Window main = Tk_MainWindow(tcl.raw());
  if (!main) return std::nullopt;
  Display* d = Tk_Display(main);
  Window frame = std::stoul(frame_id, nullptr, 16), root = 0;
  int fx = 0, fy = 0;
  unsigned fw = 0, fh = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, frame, &root, &fx, &fy, &fw, &fh, &border, &depth)) return std::nullopt;
  Window child = 0;
  XTranslateCoordinates(d, frame, root, 0, 0, &fx, &fy, &child);
  const int cx = to_int(tcl("winfo", "rootx", win)), cy = to_int(tcl("winfo", "rooty", win));
  const int cw = to_int(tcl("winfo", "width", win)), ch = to_int(tcl("winfo", "height", win));
  FrameExtents e;
  e.left = cx - fx;
  e.top = cy - fy;
  e.right = static_cast<int>(fw) - e.left - cw;
  e.bottom = static_cast<int>(fh) - e.top - ch;
  if (e.top <= 0 && e.left <= 0) return std::nullopt;  // not framed (yet)
  e.left = std::max(0, e.left);
  e.right = std::max(0, e.right);
  e.bottom = std::max(0, e.bottom);
  return e;
}

void refit_when_framed(tk::Interp& tcl, const std::string& win, unsigned long number, int tries_left) {
  auto it = placings().find(win);
  if (it == placings().end() || it->second.number != number || !tcl.exists(win)) return;
  if (auto e = frame_extents(tcl, win)) {
    // The window manager may have moved it: start again from where the program put it.
    apply(tcl, win, it->second, *e);
    return;
  }
  if (tries_left > 0)
    tcl.after(20, [&tcl, win, number, tries_left] { refit_when_framed(tcl, win, number, tries_left - 1); });
}

}  // namespace

std::pair<int, int> body_offset(const std::string& win) {
  auto it = scrolls().find(win);
  if (it == scrolls().end()) return {0, 0};
  return {it->second->off_x, it->second->off_y};
}

void place_on_screen(tk::Interp& tcl, const std::string& win, WindowBox wanted, std::optional<int> most_height) {
  Placing& p = placings()[win];
  p.wanted = wanted;
  p.most_height = most_height;
  const unsigned long number = ++p.number;
  forget_when_destroyed(tcl, win);
  apply(tcl, win, p, {});
  refit_when_framed(tcl, win, number, kFrameTries);
}

void place_again(tk::Interp& tcl, const std::string& win) {
  auto it = placings().find(win);
  if (it == placings().end() || !tcl.exists(win)) return;
  // (Before the window manager has framed it, the wait for the frame places it once more.)
  apply(tcl, win, it->second, frame_extents(tcl, win).value_or(FrameExtents{}));
}

}  // namespace shell
