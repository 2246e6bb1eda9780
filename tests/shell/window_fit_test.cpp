// Every window of the console on a full-HD screen and on a small classroom screen, with the
// fonts this desktop really has and with those of a fresh Debian 12 without DejaVu (Nimbus
// Sans): every control laid out in a window is shown, each text whole in its widget, no widget
// over a sibling or out of its parent, the window on the screen (a window the screen cannot hold
// at least starts on it, and scrolls).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "broadcast/floating_ball.h"
#include "filesend/filesend.h"
#include "homework/homework.h"
#include "marking/marking.h"
#include "monitor/monitor.h"
#include "proxyui/proxy_control.h"
#include "records/records.h"
#include "roster/roster.h"
#include "roster/student_record.h"
#include "seatmap/seatmap.h"
#include "sheets/xlsx_writer.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"
#include "support/font_set.h"
#include "support/temp_dir.h"
#include "support/x11.h"
#include "tk/fit.h"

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
std::string str(const Rect& r) {
  return std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
}

using testsupport::FontSet;

// What every walk of this file shows on: a screen of its own of the given size, with one of the
// two font sets.
class OnScreen : public testsupport::AppTest {
 protected:
  virtual const char* screen() const = 0;
  virtual FontSet::Kind font_set() const = 0;
  bool wants_own_display() const override { return true; }
  std::string own_screen() const override { return std::string(screen()) + "x24"; }
  void SetUp() override {
    fonts_ = std::make_unique<FontSet>(font_set());
    if (font_set() == FontSet::no_dejavu) {
      ASSERT_NE(FontSet::sans_family(), "DejaVu Sans");
    }
    AppTest::SetUp();
  }
  void TearDown() override {
    AppTest::TearDown();
    fonts_.reset();
  }

  int num(std::initializer_list<tk::Arg> words) { return std::stoi(tcl().call(words)); }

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

 private:
  std::unique_ptr<FontSet> fonts_;
};

std::string font_set_suffix(FontSet::Kind k) { return k == FontSet::no_dejavu ? "_no_dejavu" : ""; }

// Both screens, each with both font sets, and the test names that say which.
auto screens_and_fonts() {
  return ::testing::Combine(::testing::Values("1920x1080", "1366x768"),
                            ::testing::Values(FontSet::machine, FontSet::no_dejavu));
}
std::string screen_and_font_name(const ::testing::TestParamInfo<std::tuple<const char*, FontSet::Kind>>& info) {
  std::string s = std::get<0>(info.param);
  std::replace(s.begin(), s.end(), 'x', '_');
  return s + font_set_suffix(std::get<1>(info.param));
}

class WindowFit : public OnScreen,
                  public ::testing::WithParamInterface<std::tuple<const char*, std::size_t, FontSet::Kind>> {
 protected:
  const char* screen() const override { return std::get<0>(GetParam()); }
  FontSet::Kind font_set() const override { return std::get<2>(GetParam()); }


 public:
  shell::ComputerLabLayout& console() { return a(); }
  tk::Interp& interp() { return tcl(); }
  void press(const std::string& button) { tcl()(button, "invoke"); }
  void student(const std::string& ip, const std::string& seat, const std::string& name) { add_student(ip, seat, name); }
  std::filesystem::path folder() const { return dir.path(); }
  // The next file or folder chooser is answered with `path`.
  void answer(const std::filesystem::path& path) { scripted_answers.push_back(path.string()); }
  bool wait_for(const std::function<bool()>& done) { return wait_until(done, 15000); }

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

  bool mapped(const std::string& w) {
    std::string m;
    return tcl().try_call({"winfo", "ismapped", w}, &m) && m == "1";
  }

  // Every fault of the widgets below `parent`: a control laid out but not shown (pack and grid
  // unmap what they have no room for), a text cut in its widget, a widget out of its parent,
  // mapped siblings over each other.
  void walk(const std::string& parent, std::vector<std::string>& faults) {
    std::vector<std::pair<std::string, Rect>> shown;
    const int parent_w = num({"winfo", "width", parent}), parent_h = num({"winfo", "height", parent});
    // A window cut to the screen moves its body's widgets as it scrolls.
    const bool scrolled_body = tcl()("winfo", "toplevel", parent) == parent &&
                               (mapped(parent + ".body_vscroll") || mapped(parent + ".body_hscroll"));
    for (const std::string& w : tcl().call_list({"winfo", "children", parent})) {
      const std::string cls = tcl()("winfo", "class", w);
      if (cls == "Toplevel" || cls == "Menu") continue;
      const std::string manager = tcl()("winfo", "manager", w);
      // Laid out by one of the window's own geometry managers (a notebook's hidden pages and
      // windows inside a canvas or text are shown by those).
      const bool laid_out = manager == "pack" || manager == "grid" || manager == "place";
      if (tcl()("winfo", "ismapped", w) != "1") {
        if (laid_out) faults.push_back(w + " (" + cls + ", " + manager + "ed) is not shown: no room for it");
        continue;
      }
      Rect r{num({"winfo", "x", w}), num({"winfo", "y", w}), num({"winfo", "width", w}), num({"winfo", "height", w})};
      if (auto need = tk::text_need(tcl(), w)) {
        const std::string text = tcl()(w, "cget", "-text");
        if (need->width > r.w)
          faults.push_back(w + " (" + text + "): needs " + std::to_string(need->width) + " px, has " + std::to_string(r.w));
        if (need->height > r.h)
          faults.push_back(w + " (" + text + "): needs " + std::to_string(need->height) + " px high, has " +
                           std::to_string(r.h));
      }
      // A list's columns: each as wide as its heading and its dates, times, sizes and addresses.
      if (cls == "Treeview")
        for (const std::string& c : tk::shown_columns(tcl(), w)) {
          const int width = num({w, "column", c, "-width"}), need = tk::column_need(tcl(), w, c);
          if (need > width)
            faults.push_back(w + " column " + c + " (" + tcl()(w, "heading", c, "-text") + "): needs " +
                             std::to_string(need) + " px, has " + std::to_string(width));
        }
      if (laid_out && !scrolled_body && (r.x < 0 || r.y < 0 || r.x + r.w > parent_w || r.y + r.h > parent_h))
        faults.push_back(w + " runs out of its parent (" + str(r) + " in " + std::to_string(parent_w) + "x" +
                         std::to_string(parent_h) + ")");
      // (One placed wholly over another, as a scroll bar over a list's edge, is laid out so.)
      auto within = [](const Rect& a, const Rect& b) {
        return a.x >= b.x && a.y >= b.y && a.x + a.w <= b.x + b.w && a.y + a.h <= b.y + b.h;
      };
      for (const auto& [other, o] : shown)
        if (std::min(r.x + r.w, o.x + o.w) > std::max(r.x, o.x) && std::min(r.y + r.h, o.y + o.h) > std::max(r.y, o.y) &&
            !within(r, o) && !within(o, r))
          faults.push_back(w + " (" + str(r) + ") lies over " + other + " (" + str(o) + ")");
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
      {"proxy_on", "代理服务",
       [](WindowFit& t) {
         // The class proxy on: the worker runs, and the overview shows its figures and its line.
         t.student("127.0.0.2", "07", "李四");
         t.press(t.console().set_proxy_btn);
         auto& p = *t.console().proxyui;
         t.press(p.proxy_settings_window + ".group_box.http_check");
         t.press(p.proxy_settings_window + ".enable_proxy_check");
         EXPECT_TRUE(t.wait_for([&] {
           return t.interp()(p._proxy_panel_widgets->overview, "cget", "-text").find("共享代理子进程 1 个（运行中）") !=
                  std::string::npos;
         }));
       }},
      {"marking_tab1_filled", "标记学生",
       [](WindowFit& t) {
         // Last lesson's sign-in workbook: times and addresses in its table.
         t.student("127.0.0.2", "01", "张三");
         const auto book = t.folder() / "到课情况.xlsx";
         std::vector<std::vector<std::string>> rows = {roster::roster_columns()};
         for (int i = 1; i <= 30; ++i)
           rows.push_back({"初二（5）班", "学生" + std::to_string(i), std::to_string(i), "192.168.100." + std::to_string(200 + i % 50),
                           "学生" + std::to_string(i), "", "", "2026-12-27 21:17:" + std::to_string(10 + i), ""});
         sheets::write_xlsx_text(book, rows);
         t.press(t.console().mark_student_btn);
         t.interp()(".mark_window.notebook", "select", 0);
         t.answer(book);
         t.press(".mark_window.notebook.tab1.import");
       }},
      {"statistics", "历史统计", [](WindowFit& t) { t.press(t.console().statistics_btn); }},
      {"upload", "上传学生座位信息", [](WindowFit& t) { t.press(t.console().upload_btn); }},
      {"upload_filled", "上传学生座位信息",
       [](WindowFit& t) {
         // A class in the class database, and a seat file picked and previewed.
         const auto db = t.folder() / "work" / "_internal" / "stu_info";
         std::filesystem::create_directories(db);
         std::string klass = "班级,姓名,座位号,学生机IP,正常签到,换座签到,换座原因,签到时间,未签到\r\n";
         for (int i = 1; i <= 40; ++i)
           klass += "初二（5）班,学生" + std::to_string(i) + "," + std::to_string(i) + ",192.168.100." +
                    std::to_string(200 + i) + ",,,,,学生" + std::to_string(i) + "\r\n";
         testsupport::write_text(db / "初二（5）班.csv", klass);
         const auto seats = t.folder() / "座位.csv";
         testsupport::write_text(seats, "班级,姓名,座位号,学生机IP\r\n初二（5）班,张三,01,192.168.100.201\r\n");
         t.press(t.console().upload_btn);
         t.answer(seats);
         t.press(".upload_window.left.pick.upload");
       }},
      {"homework", "作业提交设置", [](WindowFit& t) { t.press(t.console().set_homework_dir_btn); }},
      {"message", "消息发送 - 教师机", [](WindowFit& t) { t.press(t.console().send_message_btn); }},
      {"message_smallest", "消息发送 - 教师机",
       [](WindowFit& t) {
         // Made as small as it can be: its buttons are still whole.
         t.press(t.console().send_message_btn);
         t.interp()("wm", "geometry", t.console().studentlink->message_window, "1x1");
       }},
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
  testsupport::save_screen_picture(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string all;
  for (const auto& f : faults) all += "\n  " + f;
  EXPECT_TRUE(faults.empty()) << c.name << ":" << all;
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFit,
                         ::testing::Combine(::testing::Values("1920x1080", "1366x768"),
                                            ::testing::Range<std::size_t>(0, cases().size()),
                                            ::testing::Values(FontSet::machine, FontSet::no_dejavu)),
                         [](const auto& info) {
                           std::string s = std::get<0>(info.param);
                           std::replace(s.begin(), s.end(), 'x', '_');
                           return std::string(cases()[std::get<1>(info.param)].name) + "_" + s +
                                  font_set_suffix(std::get<2>(info.param));
                         });

// A screen size and font set given as the test's parameter, and the canvas's numbers read back.
class CanvasOnScreen : public OnScreen, public ::testing::WithParamInterface<std::tuple<const char*, FontSet::Kind>> {
 protected:
  const char* screen() const override { return std::get<0>(GetParam()); }
  FontSet::Kind font_set() const override { return std::get<1>(GetParam()); }
  std::vector<double> numbers(std::initializer_list<tk::Arg> words) {
    std::vector<double> out;
    for (const auto& v : tcl().call_list(words)) out.push_back(std::stod(v));
    return out;
  }
};

// The seat map as the console shows it, full screen: the podium strip lies inside what the
// canvas shows, below every seat, and its label, a long tip and the longest countdown lie
// inside it, clear of each other; so again once the window is framed (maximised, lower).
class PodiumFit : public CanvasOnScreen {
 protected:
  std::vector<double> box(const std::string& tag_or_id) { return numbers({canvas(), "bbox", tag_or_id}); }
  std::string canvas() { return a().seatmap->canvas; }
  // What is wrong with the podium and the texts on it, or "".
  std::string podium_fault() {
    std::ostringstream out;
    const int cw = num({"winfo", "width", canvas()}), ch = num({"winfo", "height", canvas()});
    const auto p = numbers({canvas(), "coords", "podium"});
    if (p.size() != 4) return "no podium";
    if (p[0] < 0 || p[1] < 0 || p[2] > cw || p[3] > ch)
      out << "podium " << p[0] << "," << p[1] << "," << p[2] << "," << p[3] << " out of the canvas " << cw << "x" << ch
          << "; ";
    double lowest_seat = 0;
    for (const auto& id : a().seatmap->computer_rects.keys()) {
      const auto b = box(std::to_string(a().seatmap->computer_rects.at(id)));
      if (b.size() == 4) lowest_seat = std::max(lowest_seat, b[3]);
    }
    if (p[1] < lowest_seat) out << "podium top " << p[1] << " over the seats (their bottom " << lowest_seat << "); ";
    std::vector<std::pair<std::string, std::vector<double>>> texts;
    for (const char* tag : {"podium_label", "signin_tip", "signin_countdown"}) {
      const auto b = box(tag);
      if (b.size() != 4) {
        out << tag << " not drawn; ";
        continue;
      }
      // (A text's box reaches a pixel past its glyphs.)
      if (b[0] < p[0] || b[1] < p[1] - 1 || b[2] > p[2] || b[3] > p[3] + 1)
        out << tag << " " << b[0] << "," << b[1] << "," << b[2] << "," << b[3] << " out of the podium; ";
      for (const auto& [other, o] : texts)
        if (std::min(b[2], o[2]) > std::max(b[0], o[0]) + 1 && std::min(b[3], o[3]) > std::max(b[1], o[1]) + 1)
          out << tag << " over " << other << "; ";
      texts.emplace_back(tag, b);
    }
    return out.str();
  }
};

TEST_P(PodiumFit, ThePodiumAndItsTextsLieInsideTheSeatMap) {
  make_app([](shell::AppOptions& o) { o.fullscreen = true; });
  auto& rec = *a().records;
  const std::string tip = "初二（5）班2025-03-04 09:45:12到课情况已截屏保存至签到日志/目录，正常签到45人，未到3人，换座2人";
  rec._show_signin_log_tip(tip);
  rec.signin_countdown_text = shell::constants().SIGNIN_LOG_COUNTDOWN_PAUSED_TEXT;
  rec._draw_signin_countdown();
  const int sh = num({"winfo", "screenheight", "."});
  // Full screen: the canvas is the screen less the top bar, and the podium follows it.
  std::string fault;
  EXPECT_TRUE(wait_until([&] {
    tcl().update();
    return num({"winfo", "height", "."}) == sh && (fault = podium_fault()).empty();
  }, 10000)) << screen() << ": " << fault;
  testsupport::save_screen_picture(::testing::UnitTest::GetInstance()->current_test_info()->name());

  // Maximised in its frame: lower than the screen by the title bar.
  tcl()("wm", "attributes", ".", "-fullscreen", 0);
  tcl()("wm", "attributes", ".", "-zoomed", 1);
  EXPECT_TRUE(wait_until([&] {
    tcl().update();
    return num({"winfo", "height", "."}) < sh - 10 && (fault = podium_fault()).empty();
  }, 10000)) << screen() << " framed: " << fault;
  testsupport::save_screen_picture(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_framed");
}

INSTANTIATE_TEST_SUITE_P(Screens, PodiumFit, screens_and_fonts(), screen_and_font_name);

// The seat map full screen with what a lesson puts in its boxes: names (long ones among them),
// unsigned students (the name over "未签到"), sign-in times, "作业已提交", the marks of marking
// ("未到", "缺交", scores, a long grade text) and the green dots of sent files. Each lies inside
// its own seat's box, never across its border into the next seat, in its own font or a smaller
// one no smaller than the podium tip's smallest, and whole, or cut with "…" at that smallest size;
// the seat's number, name, time and homework state lie one under the other without meeting.
class SeatFit : public CanvasOnScreen {
 protected:
  // A student at each of the 60 seats, some signed in, some with long names.
  void fill_roster() {
    const char* names[] = {"张三", "李四", "欧阳司马长孙慕容", "Alexander Hamilton", "王小明", "赵六", "钱七", "孙八"};
    for (int seat = 1; seat <= 60; ++seat) {
      const std::string id = seatmap::seat_id(seat);
      const std::string name = std::string(names[seat % 8]) + (seat % 8 < 2 ? std::to_string(seat) : "");
      add_student("127.0.1." + std::to_string(seat), id, name);
      auto& row = *a().roster->student_info.back();
      if (seat % 3) {
        row.set("正常签到", name);
        row.set("签到时间", "2026-12-27 08:15:3" + std::to_string(seat % 10));
      } else {
        row.set("未签到", name);
      }
    }
    a().roster->csv_headers = roster::roster_columns();
    a().seatmap->update_student_display(a().roster->student_info);
  }
  // Last lesson's absentees through the marking window: one in four students.
  void mark_absentees() {
    const std::filesystem::path book = dir.path() / "到课情况.xlsx";
    std::vector<std::vector<std::string>> rows = {{"姓名", "未签到"}};
    for (const auto& r : a().roster->student_info)
      if (std::stoi(r->get("座位号")) % 4 == 0) rows.push_back({"x", r->get("姓名")});
    sheets::write_xlsx_text(book, rows);
    tcl()(a().mark_student_btn, "invoke");
    scripted_answers.push_back(book.string());
    tcl()(a().marking->mark_window + ".notebook.tab1.import", "invoke");
    tcl()(a().marking->mark_window + ".notebook.tab1.mark", "invoke");
  }
  // Whether every line of `shown` is that of `whole`, or its beginning followed by "…".
  static bool cut_with_ellipsis(const std::string& whole, const std::string& shown) {
    std::istringstream w(whole), s(shown);
    std::string wl, sl;
    const std::string ellipsis = "…";
    while (std::getline(s, sl)) {
      if (!std::getline(w, wl)) return false;
      if (sl == wl) continue;
      if (sl.size() < ellipsis.size() || sl.compare(sl.size() - ellipsis.size(), ellipsis.size(), ellipsis) != 0 ||
          wl.compare(0, sl.size() - ellipsis.size(), sl, 0, sl.size() - ellipsis.size()) != 0)
        return false;
    }
    return !std::getline(w, wl);
  }
  // What is wrong with what seat `id` shows, or "".
  std::string seat_fault(const std::string& id) {
    auto& seats = *a().seatmap;
    const seatmap::SeatItems* items = seats.computer_texts.get(id);
    const int* rect = seats.computer_rects.get(id);
    if (!items || !rect) return id + " not drawn; ";
    const auto box = numbers({seats.canvas, "coords", *rect});
    std::ostringstream out;
    for (int item : items->all_items()) {
      const bool text = tcl()(seats.canvas, "type", item) == "text";
      const std::string shown = text ? tcl()(seats.canvas, "itemcget", item, "-text") : "(mark)";
      if (shown.empty()) continue;
      const auto b = numbers({seats.canvas, "bbox", item});
      if (b[0] < box[0] || b[1] < box[1] || b[2] > box[2] || b[3] > box[3])
        out << id << ": \"" << shown << "\" at " << b[0] << "," << b[1] << "," << b[2] << "," << b[3]
            << " out of its box " << box[0] << "," << box[1] << "," << box[2] << "," << box[3] << "; ";
      if (!text) continue;
      const auto font = tcl().call_list({seats.canvas, "itemcget", item, "-font"});
      const int size = std::stoi(font.at(1)), smallest = shell::constants().SIGNIN_LOG_TIP_MIN_FONT_SIZE;
      const std::string whole = seats.seat_text(item);
      if (size < smallest && item != items->time_text) out << id << ": \"" << shown << "\" at " << size << " points; ";
      if (shown != whole && (size > smallest || !cut_with_ellipsis(whole, shown)))
        out << id << ": \"" << whole << "\" shown as \"" << shown << "\" at " << size << " points; ";
    }
    // The seat's own texts one under the other (the marks of marking are drawn over them on
    // purpose): none runs into another.
    std::vector<std::pair<std::string, std::vector<double>>> own;
    for (const std::optional<int> item : {std::optional<int>(items->id_text), std::optional<int>(items->name_text),
                                          std::optional<int>(items->time_text), items->homework_text}) {
      if (!item) continue;
      const std::string shown = tcl()(seats.canvas, "itemcget", *item, "-text");
      if (shown.empty()) continue;
      const auto b = numbers({seats.canvas, "bbox", *item});
      for (const auto& [other, o] : own)
        if (std::min(b[2], o[2]) > std::max(b[0], o[0]) && std::min(b[3], o[3]) > std::max(b[1], o[1]))
          out << id << ": \"" << shown << "\" at " << b[1] << ".." << b[3] << " runs into \"" << other << "\" at " << o[1]
              << ".." << o[3] << "; ";
      own.emplace_back(shown, b);
    }
    return out.str();
  }
};

TEST_P(SeatFit, EveryTextAndMarkLiesInsideItsSeatBox) {
  make_app([](shell::AppOptions& o) { o.fullscreen = true; });
  fill_roster();
  for (int seat = 1; seat <= 60; seat += 2) a().homework->update_homework_submit_status(seatmap::seat_id(seat));
  mark_absentees();
  const char* values[] = {"缺交", "85.5", "A-", "良好（优秀）"};
  for (int seat = 1; seat <= 60; ++seat) {
    if (seat % 5 == 0) a().marking->_display_mark(seatmap::seat_id(seat), values[seat / 5 % 4], "=", "");
    if (seat % 2 == 0) a().filesend->_draw_green_circle_at_name(seatmap::seat_id(seat));
  }
  // The homework texts come through the UI thread's queue.
  auto& seats = *a().seatmap;
  ASSERT_TRUE(wait_until([&] {
    const seatmap::SeatItems* last = seats.computer_texts.get("59");
    return last && last->homework_text && seats.seat_text(*last->homework_text) == "作业已提交";
  }, 10000));
  ASSERT_FALSE(seats.computer_texts.get("04")->absent_mark.empty());
  tcl().update();
  std::string faults;
  for (const auto& id : seats.computer_texts.keys()) faults += seat_fault(id);
  testsupport::save_screen_picture(::testing::UnitTest::GetInstance()->current_test_info()->name());
  EXPECT_TRUE(faults.empty()) << screen() << ": " << faults;
}

INSTANTIATE_TEST_SUITE_P(Screens, SeatFit, screens_and_fonts(), screen_and_font_name);

// On a screen lower than a window, the window is cut to the screen. Where it has lists, they give
// way: its action buttons stay in view without scrolling, and the real pointer clicks them; the
// wheel over the proxy window's event list scrolls that list, and it stays where the teacher
// put it. A window without lists scrolls its body to its last controls instead.
class SmallScreen : public OnScreen, public ::testing::WithParamInterface<FontSet::Kind> {
 protected:
  const char* screen() const override { return "1366x768"; }
  FontSet::Kind font_set() const override { return GetParam(); }
  // Whether `w` lies wholly inside what toplevel `win` shows, clear of its scroll bar.
  bool in_view(const std::string& win, const std::string& w) {
    const int top = num({"winfo", "rooty", win}), bottom = top + num({"winfo", "height", win});
    int right = num({"winfo", "rootx", win}) + num({"winfo", "width", win});
    if (tcl().exists(win + ".body_vscroll")) right = num({"winfo", "rootx", win + ".body_vscroll"});
    const int y = num({"winfo", "rooty", w}), x = num({"winfo", "rootx", w});
    return y >= top && y + num({"winfo", "height", w}) <= bottom && x + num({"winfo", "width", w}) <= right;
  }
  bool scrolls(const std::string& win) {
    return tcl().exists(win + ".body_vscroll") && tcl()("winfo", "ismapped", win + ".body_vscroll") == "1";
  }
  // The middle of `w` on the screen, once the window manager has framed `win` and the window
  // stands where it goes: `w` in view there, nothing over it, and `win` not scrolled.
  std::pair<int, int> reachable(const std::string& win, const std::string& w) {
    std::pair<int, int> at{-1, -1};
    const bool ok = wait_until([&] {
      tcl().update();
      // Framed, and placed as the frame asks: on the screen.
      Rect f;
      if (!frame_rect(win, f) || f.y < 0 || f.y + f.h > num({"winfo", "screenheight", win})) return false;
      if (scrolls(win) || !in_view(win, w)) return false;
      at = {num({"winfo", "rootx", w}) + num({"winfo", "width", w}) / 2,
            num({"winfo", "rooty", w}) + num({"winfo", "height", w}) / 2};
      return tcl()("winfo", "containing", at.first, at.second) == w;
    }, 10000);
    EXPECT_TRUE(ok) << w << " not in view in " << win;
    return at;
  }
  // A click with the real pointer on button `b` of `win`: true once the button has seen it.
  bool click(const std::string& win, const std::string& b) {
    const auto [x, y] = reachable(win, b);
    if (x < 0) return false;
    std::string shot = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + b;
    std::replace(shot.begin(), shot.end(), '.', '_');
    testsupport::save_screen_picture(shot);
    const std::string var = "::clicked_" + std::to_string(++clicks_);
    tcl()("bind", b, "<ButtonRelease-1>", "+set " + var + " 1");
    if (!testsupport::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"})) return false;
    return wait_until([&] { return tcl().var_exists(var); }, 10000);
  }
  int clicks_ = 0;

  // The height of a list like `w` (a list box, tree view or text) showing three rows, as Tk lays
  // one out in the same font, borders and style.
  int three_rows(const std::string& w, const std::string& cls) {
    const std::string probe = ".three_rows_probe";
    auto opt = [&](const char* name) { return tcl()(w, "cget", name); };
    if (cls == "Listbox")
      tcl()("listbox", probe, "-height", 3, "-font", opt("-font"), "-borderwidth", opt("-borderwidth"),
            "-highlightthickness", opt("-highlightthickness"));
    else if (cls == "Treeview")
      tcl()("ttk::treeview", probe, "-height", 3, "-show", opt("-show"), "-style",
            opt("-style").empty() ? std::string("Treeview") : opt("-style"));
    else
      tcl()("text", probe, "-height", 3, "-font", opt("-font"), "-borderwidth", opt("-borderwidth"),
            "-highlightthickness", opt("-highlightthickness"), "-pady", opt("-pady"));
    const int h = num({"winfo", "reqheight", probe});
    tcl()("destroy", probe);
    return h;
  }
  // Every list shown below `parent` that is lower than three rows.
  std::string short_lists(const std::string& parent) {
    std::string out;
    for (const std::string& w : tcl().call_list({"winfo", "children", parent})) {
      const std::string cls = tcl()("winfo", "class", w);
      if (cls == "Toplevel" || tcl()("winfo", "ismapped", w) != "1") continue;
      if (cls == "Listbox" || cls == "Treeview" || cls == "Text") {
        const int h = num({"winfo", "height", w}), need = three_rows(w, cls);
        if (h < need) out += w + " is " + std::to_string(h) + " px high, three rows take " + std::to_string(need) + "; ";
      }
      out += short_lists(w);
    }
    return out;
  }
  // `win`'s buttons `buttons` in view and not scrolled, and each of its lists at least three rows.
  void expect_in_view_with_three_rows(const std::string& win, const std::vector<std::string>& buttons,
                                      const std::string& what) {
    for (const auto& b : buttons) {
      const auto [x, y] = reachable(win, b);
      EXPECT_GE(x, 0) << what << ": " << b;
    }
    std::string shot = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + what;
    std::replace(shot.begin(), shot.end(), ' ', '_');
    testsupport::save_screen_picture(shot);
    EXPECT_EQ(short_lists(win), "") << what;
  }
};

TEST_P(SmallScreen, TallWindowsKeepTheirActionButtonsInViewAndTheRealPointerClicksThem) {
  make_app();
  // The marking window: each tab's mark button, which closes the window.
  for (const char* tab : {"tab2", "tab1"}) {
    tcl()(a().mark_student_btn, "invoke");
    const std::string win = a().marking->mark_window;
    ASSERT_FALSE(win.empty());
    if (std::string(tab) == "tab1") tcl()(win + ".notebook", "select", 0);
    EXPECT_TRUE(click(win, win + ".notebook." + tab + ".mark")) << tab;
    EXPECT_TRUE(wait_until([&] { return !tcl().exists(win); })) << tab << ": the window is still open";
    tcl().update();
  }

  // The proxy window: the four buttons under its event list.
  tcl()(a().set_proxy_btn, "invoke");
  auto& p = *a().proxyui;
  const std::string win = p.proxy_settings_window, panel = win + ".panel";
  for (const char* b : {"clear", "only_err", "only_peer", "details"}) EXPECT_TRUE(click(win, panel + "." + b)) << b;
  EXPECT_TRUE(p._proxy_panel_only_err);
  EXPECT_FALSE(p._proxy_panel_details);
}

TEST_P(SmallScreen, EveryListKeepsThreeRowsWithTheButtonsInViewTheProxyOffAndOn) {
  make_app();  // the proxy worker is the console's own program
  add_student("127.0.0.2", "07", "李四");
  for (const char* tab : {"tab2", "tab1"}) {
    tcl()(a().mark_student_btn, "invoke");
    const std::string win = a().marking->mark_window;
    ASSERT_FALSE(win.empty());
    if (std::string(tab) == "tab1") tcl()(win + ".notebook", "select", 0);
    expect_in_view_with_three_rows(win, {win + ".notebook." + tab + ".mark"}, std::string("marking ") + tab);
    tcl()(tcl()("wm", "protocol", win, "WM_DELETE_WINDOW"));
    ASSERT_TRUE(wait_until([&] { return !tcl().exists(win); }));
  }

  tcl()(a().set_proxy_btn, "invoke");
  auto& p = *a().proxyui;
  const std::string win = p.proxy_settings_window, panel = win + ".panel";
  const std::vector<std::string> buttons = {panel + ".clear", panel + ".only_err", panel + ".only_peer",
                                            panel + ".details"};
  expect_in_view_with_three_rows(win, buttons, "proxy off");
  // On: the worker runs, and the overview shows its figures and the worker's line.
  tcl()(win + ".group_box.http_check", "invoke");
  tcl()(win + ".enable_proxy_check", "invoke");
  ASSERT_TRUE(wait_until([&] {
    return tcl()(p._proxy_panel_widgets->overview, "cget", "-text").find("共享代理子进程 1 个（运行中）") != std::string::npos;
  }, 15000));
  tcl().update();
  expect_in_view_with_three_rows(win, buttons, "proxy on");
  EXPECT_TRUE(tk::text_fits(tcl(), p._proxy_panel_widgets->overview, num({"winfo", "width", p._proxy_panel_widgets->overview}),
                            num({"winfo", "height", p._proxy_panel_widgets->overview})));
}

TEST_P(SmallScreen, TheWheelOverTheProxyWindowsEventListScrollsIt) {
  make_app();
  tcl()(a().set_proxy_btn, "invoke");
  auto& p = *a().proxyui;
  const std::string win = p.proxy_settings_window, flow = win + ".panel.flow";
  for (int i = 0; i < 40; ++i) p.push_panel_note("第 " + std::to_string(i) + " 条", "设置");
  auto view = [&] {
    auto v = tcl().call_list({flow, "yview"});
    return std::make_pair(std::stod(v.at(0)), std::stod(v.at(1)));
  };
  // The panel's timer shows the notes, the newest at the bottom.
  ASSERT_TRUE(wait_until([&] { return num({flow, "size"}) >= 20 && view().second == 1.0; }, 10000));
  const auto [x, y] = reachable(win, flow);
  ASSERT_GE(x, 0);
  ASSERT_TRUE(testsupport::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "4"}));
  ASSERT_TRUE(wait_until([&] { return view().second < 1.0; }, 10000)) << "the wheel did not scroll the list";
  const double top = view().first;
  // Two more ticks of the panel's timer redraw the list: it stays where the wheel put it.
  for (int tick = 0; tick < 2; ++tick) {
    const std::string shot = p._proxy_panel_after;
    ASSERT_TRUE(wait_until([&] { return !p._proxy_panel_after.empty() && p._proxy_panel_after != shot; }, 10000));
  }
  tcl().update();
  EXPECT_EQ(view().first, top);
  // Back at the bottom, it follows the newest again.
  ASSERT_TRUE(testsupport::xdotool({"click", "--repeat", "10", "5"}));
  ASSERT_TRUE(wait_until([&] { return view().second == 1.0; }, 10000));
  p.push_panel_note("最新", "设置");
  EXPECT_TRUE(wait_until([&] {
    return tcl()(flow, "get", "end").find("最新") != std::string::npos && view().second == 1.0;
  }, 10000));
}

TEST_P(SmallScreen, ATallWindowWithoutListsScrollsToItsLastControls) {
  make_app();
  // Buttons one under the other, lower than the screen.
  const std::string win = ".tall";
  tcl()("toplevel", win);
  tcl()("wm", "title", win, "tall");
  tcl()("wm", "transient", win, ".");
  for (int i = 0; i < 12; ++i) {
    tcl()("button", win + ".b" + std::to_string(i), "-text", "按钮 " + std::to_string(i));
    tcl()("place", win + ".b" + std::to_string(i), "-x", 20, "-y", 10 + 80 * i, "-width", 200, "-height", 40);
  }
  const std::string last = win + ".b11", bar = win + ".body_vscroll";
  a()._center_window_on_screen(win, 300, 970);
  ASSERT_TRUE(wait_until([&] { return scrolls(win); }));
  tcl().update();
  EXPECT_FALSE(in_view(win, last)) << last << " shows before scrolling";
  // Scrolled to the end, once the window manager's framing has settled the window's place
  // (the body is laid out again then, at its top).
  EXPECT_TRUE(wait_until([&] {
    tcl()(tcl()(bar, "cget", "-command"), "moveto", 1.0);
    tcl().update();
    return in_view(win, last);
  })) << last;
  tcl()(tcl()(bar, "cget", "-command"), "moveto", 0.0);
  tcl().update();
  EXPECT_EQ(tcl()("winfo", "y", win + ".b0"), "10");
}

INSTANTIATE_TEST_SUITE_P(Fonts, SmallScreen, ::testing::Values(FontSet::machine, FontSet::no_dejavu),
                         [](const auto& info) { return std::string(info.param == FontSet::no_dejavu ? "no_dejavu" : "machine"); });

}  // namespace
