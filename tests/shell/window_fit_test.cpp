// Every window of the console on a full-HD screen and on a small classroom screen, with the
// fonts this desktop really has: each text whole in its widget, no widget over a sibling, the
// window on the screen (a window the screen cannot hold at least starts on it, and scrolls).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "broadcast/floating_ball.h"
#include "filesend/filesend.h"
#include "homework/homework.h"
#include "monitor/monitor.h"
#include "proxyui/proxy_control.h"
#include "shell/app.h"
#include "support/app_fixture.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <tk.h>

namespace {

class WindowFit;

struct WindowCase {
  const char* name;
  const char* title;
  std::function<void(WindowFit&)> open;
};

const std::vector<WindowCase>& cases();

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class WindowFit : public testsupport::AppTest,
                  public ::testing::WithParamInterface<std::tuple<const char*, std::size_t>> {
 protected:
  bool wants_own_display() const override { return true; }
  std::string own_screen() const override { return std::string(std::get<0>(GetParam())) + "x24"; }

  int num(std::initializer_list<tk::Arg> words) { return std::stoi(tcl().call(words)); }

 public:
  shell::ComputerLabLayout& console() { return a(); }
  tk::Interp& interp() { return tcl(); }
  void press(const std::string& button) { tcl()(button, "invoke"); }
  void student(const std::string& ip, const std::string& seat, const std::string& name) { add_student(ip, seat, name); }

 protected:

  // The mapped toplevel titled `title` (below `parent`).
  std::string find_window(const std::string& title, const std::string& parent = ".") {
    for (const std::string& w : tcl().call_list({"winfo", "children", parent})) {
      std::string cls, t, mapped;
      if (!tcl().try_call({"winfo", "class", w}, &cls)) continue;
      if (cls == "Toplevel" && tcl().try_call({"wm", "title", w}, &t) && t == title &&
          tcl().try_call({"winfo", "ismapped", w}, &mapped) && mapped == "1")
        return w;
      const std::string below = find_window(title, w);
      if (!below.empty()) return below;
    }
    return "";
  }

  // The window manager's frame around `win` on the screen; false while the window is not
  // framed yet.
  bool frame_rect(const std::string& win, Rect& r) {
    std::string id;
    if (!tcl().try_call({"wm", "frame", win}, &id)) return false;
    Display* d = Tk_Display(Tk_MainWindow(tcl().raw()));
    Window frame = std::stoul(id, nullptr, 16), root = 0, child = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, bw = 0, depth = 0;
    if (!XGetGeometry(d, frame, &root, &x, &y, &w, &h, &bw, &depth)) return false;
    XTranslateCoordinates(d, frame, root, 0, 0, &x, &y, &child);
    r = {x, y, static_cast<int>(w), static_cast<int>(h)};
    return num({"winfo", "rooty", win}) > y;  // a title bar above the window: framed
  }

  // What is wrong with where the window stands, or "".
  std::string placement_fault(const std::string& win) {
    Rect f;
    if (!frame_rect(win, f)) return "not framed by the window manager";
    const int sw = num({"winfo", "screenwidth", win}), sh = num({"winfo", "screenheight", win});
    std::ostringstream out;
    if (f.x < 0 || f.y < 0) out << "top left off the screen ";
    if (f.w <= sw && f.h <= sh && (f.x + f.w > sw || f.y + f.h > sh)) out << "fits the screen but runs off it ";
    // A window the screen cannot hold is cut to the screen (its body scrolls).
    if (f.w > sw || f.h > sh) out << "larger than the screen ";
    if (!out.str().empty()) out << "(frame " << f.w << "x" << f.h << "+" << f.x << "+" << f.y << " on " << sw << "x" << sh << ")";
    return out.str();
  }

  // How wide the widget's text runs, measured in its own font, and the room it has for it.
  bool text_room(const std::string& w, const std::string& cls, int& text_w, int& room, int& text_h, int& room_h) {
    std::string text, font, wrap;
    if (!tcl().try_call({w, "cget", "-text"}, &text) || text.empty()) return false;
    if (tcl().try_call({w, "cget", "-wraplength"}, &wrap) && !wrap.empty() && wrap != "0") return false;
    const bool themed = cls[0] == 'T';
    if (themed) {
      if (!tcl().try_call({w, "cget", "-font"}, &font) || font.empty()) font = "TkDefaultFont";
    } else {
      font = tcl()(w, "cget", "-font");
    }
    text_w = 0;
    int line_count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line); ++line_count)
      text_w = std::max(text_w, num({"font", "measure", font, line}));
    const int linespace = num({"font", "metrics", font, "-linespace"});
    text_h = line_count * linespace;
    // What the widget keeps around its text: a widget of its class and options without text.
    const std::string probe = ".fit_probe";
    tcl().try_call({"destroy", probe});
    std::vector<tk::Arg> make = {cmd_of(cls), probe, "-text", ""};
    for (const char* opt : {"-font", "-padx", "-pady", "-borderwidth", "-highlightthickness", "-indicatoron", "-style"}) {
      std::string v;
      if (tcl().try_call({w, "cget", opt}, &v)) {
        make.push_back(opt);
        make.push_back(v);
      }
    }
    tcl().call(make);
    // (The probe holds one empty line.)
    const int keeps = num({"winfo", "reqwidth", probe}), keeps_h = num({"winfo", "reqheight", probe}) - linespace;
    tcl()("destroy", probe);
    room = num({"winfo", "width", w}) - keeps;
    room_h = num({"winfo", "height", w}) - keeps_h;
    return true;
  }
  static std::string cmd_of(const std::string& cls) {
    if (cls == "Label") return "label";
    if (cls == "Button") return "button";
    if (cls == "Checkbutton") return "checkbutton";
    if (cls == "Radiobutton") return "radiobutton";
    if (cls == "TLabel") return "ttk::label";
    if (cls == "TButton") return "ttk::button";
    if (cls == "TCheckbutton") return "ttk::checkbutton";
    return "ttk::radiobutton";
  }

  // Every fault of the widgets below `parent`: cut texts and mapped siblings over each other.
  void walk(const std::string& parent, std::vector<std::string>& faults) {
    std::vector<std::pair<std::string, Rect>> shown;
    for (const std::string& w : tcl().call_list({"winfo", "children", parent})) {
      const std::string cls = tcl()("winfo", "class", w);
      if (cls == "Toplevel" || cls == "Menu" || tcl()("winfo", "ismapped", w) != "1") continue;
      static const std::vector<std::string> text_classes = {"Label",  "Button",  "Checkbutton",  "Radiobutton",
                                                            "TLabel", "TButton", "TCheckbutton", "TRadiobutton"};
      int text_w = 0, room = 0, text_h = 0, room_h = 0;
      if (std::find(text_classes.begin(), text_classes.end(), cls) != text_classes.end() &&
          text_room(w, cls, text_w, room, text_h, room_h)) {
        if (text_w > room)
          faults.push_back(w + " (" + tcl()(w, "cget", "-text") + "): text " + std::to_string(text_w) + " px in " +
                           std::to_string(room) + " px");
        if (text_h > room_h)
          faults.push_back(w + " (" + tcl()(w, "cget", "-text") + "): text " + std::to_string(text_h) + " px high in " +
                           std::to_string(room_h) + " px");
      }
      Rect r{num({"winfo", "x", w}), num({"winfo", "y", w}), num({"winfo", "width", w}), num({"winfo", "height", w})};
      for (const auto& [other, o] : shown)
        if (std::min(r.x + r.w, o.x + o.w) > std::max(r.x, o.x) && std::min(r.y + r.h, o.y + o.h) > std::max(r.y, o.y))
          faults.push_back(w + " lies over " + other);
      shown.emplace_back(w, r);
      walk(w, faults);
    }
  }
};

const std::vector<WindowCase>& cases() {
  static const std::vector<WindowCase> all = {
      {"marking", "标记学生", [](WindowFit& t) { t.press(t.console().mark_student_btn); }},
      {"marking_tab1", "标记学生",
       [](WindowFit& t) {
         t.press(t.console().mark_student_btn);
         t.interp()(".mark_window.notebook", "select", 0);
       }},
      {"grades", "成绩登记", [](WindowFit& t) { t.press(t.console().grade_registration_btn); }},
      {"sendfile", "发送文件", [](WindowFit& t) { t.press(t.console().send_file_btn); }},
      {"proxy", "代理服务", [](WindowFit& t) { t.press(t.console().set_proxy_btn); }},
      {"proxy_sites", "代理服务",
       [](WindowFit& t) {
         // With the class proxy and the site restriction on: the restriction's hint and box show.
         t.student("127.0.0.2", "01", "张三");
         t.press(t.console().set_proxy_btn);
         auto& p = *t.console().proxyui;
         p._suspend_proxy_traces = true;
         t.interp().set_var(proxyui::ProxyControl::proxy_enable_var, 1);
         t.interp().set_var(proxyui::ProxyControl::proxy_restrict_var, 1);
         p._suspend_proxy_traces = false;
         p._refresh_restrict_widgets();
       }},
      {"statistics", "历史统计", [](WindowFit& t) { t.press(t.console().statistics_btn); }},
      {"upload", "上传学生座位信息", [](WindowFit& t) { t.press(t.console().upload_btn); }},
      {"homework", "作业提交设置", [](WindowFit& t) { t.press(t.console().set_homework_dir_btn); }},
      {"message", "消息发送 - 教师机", [](WindowFit& t) { t.press(t.console().send_message_btn); }},
      {"sendhelp", "发送文件说明",
       [](WindowFit& t) {
         t.press(t.console().send_file_btn);
         t.console().filesend->show_send_help();
       }},
      {"gradehelp", "成绩登记说明",
       [](WindowFit& t) {
         t.press(t.console().grade_registration_btn);
         t.console().homework->show_grade_help();
       }},
      {"quality", "广播画质设置",
       [](WindowFit& t) {
         auto& a = t.console();
         if (!a.floating_ball)
           a.floating_ball = std::make_unique<broadcast::FloatingBall>(a, (a.program_folder() / "ico" / "1.ico").string());
         a.floating_ball->open_quality_settings();
       }},
      {"liveview", "学生机 01 桌面 —— 张三（关闭本窗口即回到轮询）",
       [](WindowFit& t) {
         t.student("127.0.0.2", "01", "张三");
         t.console().monitor->open_student_focus("01");
       }},
  };
  return all;
}

TEST_P(WindowFit, TextsWholeNoOverlapsOnTheScreen) {
  make_app();
  const WindowCase& c = cases()[std::get<1>(GetParam())];
  c.open(*this);
  std::string win;
  ASSERT_TRUE(wait_until([&] { return !(win = find_window(c.title)).empty(); }, 10000)) << c.name << " did not open";
  // Placed once the window manager has framed it.
  std::string fault;
  EXPECT_TRUE(wait_until([&] { return (fault = placement_fault(win)).empty(); }, 5000)) << c.name << ": " << fault;
  tcl().update();
  std::vector<std::string> faults;
  walk(win, faults);
  std::string all;
  for (const auto& f : faults) all += "\n  " + f;
  EXPECT_TRUE(faults.empty()) << c.name << ":" << all;
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFit,
                         ::testing::Combine(::testing::Values("1920x1080", "1366x768"),
                                            ::testing::Range<std::size_t>(0, cases().size())),
                         [](const auto& info) {
                           std::string s = std::get<0>(info.param);
                           std::replace(s.begin(), s.end(), 'x', '_');
                           return std::string(cases()[std::get<1>(info.param)].name) + "_" + s;
                         });

// On a screen lower than the window, the window is cut to the screen and its body scrolls:
// the controls at its bottom come into view.
class SmallScreen : public testsupport::AppTest {
 protected:
  bool wants_own_display() const override { return true; }
  std::string own_screen() const override { return "1366x768x24"; }
  int num(std::initializer_list<tk::Arg> words) { return std::stoi(tcl().call(words)); }
  // Whether `w` lies wholly inside what toplevel `win` shows, clear of its scroll bar.
  bool in_view(const std::string& win, const std::string& w) {
    const int top = num({"winfo", "rooty", win}), bottom = top + num({"winfo", "height", win});
    int right = num({"winfo", "rootx", win}) + num({"winfo", "width", win});
    if (tcl().exists(win + ".body_vscroll")) right = num({"winfo", "rootx", win + ".body_vscroll"});
    const int y = num({"winfo", "rooty", w}), x = num({"winfo", "rootx", w});
    return y >= top && y + num({"winfo", "height", w}) <= bottom && x + num({"winfo", "width", w}) <= right;
  }
};

TEST_F(SmallScreen, TallWindowsScrollToTheirLastControls) {
  make_app();
  struct {
    std::string button, win, last;  // the window's bottom-most control (or its frame)
    bool hidden_first;              // out of view until scrolled
  } tall[] = {{a().mark_student_btn, ".mark_window", ".mark_window.notebook.tab2.mark", true},
              {a().set_proxy_btn, "", "", false}};
  for (auto& t : tall) {
    tcl()(t.button, "invoke");
    if (t.win.empty()) {  // the proxy window: the monitor panel, its last part
      t.win = a().proxyui->proxy_settings_window;
      t.last = t.win + ".panel";
    }
    ASSERT_FALSE(t.last.empty());
    const std::string bar = t.win + ".body_vscroll";
    ASSERT_TRUE(wait_until([&] { return tcl().exists(bar) && tcl()("winfo", "ismapped", bar) == "1"; })) << t.win;
    tcl().update();
    if (t.hidden_first) {
      EXPECT_FALSE(in_view(t.win, t.last)) << t.last << " shows before scrolling";
    }
    // Scrolled to the end, once the window manager's framing has settled the window's place
    // (the body is laid out again then, at its top).
    EXPECT_TRUE(wait_until([&] {
      tcl()(tcl()(bar, "cget", "-command"), "moveto", 1.0);
      tcl().update();
      return in_view(t.win, t.last);
    })) << t.last;
    tcl()(tcl()(bar, "cget", "-command"), "moveto", 0.0);
    tcl().update();
    EXPECT_EQ(tcl()("winfo", "y", t.win == ".mark_window" ? t.win + ".notebook" : t.win + ".group_box"),
              t.win == ".mark_window" ? "20" : "10");
    tcl()("destroy", t.win);
    tcl().update();
  }
}

}  // namespace
