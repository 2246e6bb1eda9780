// The console's windows and boxes over its full-screen main window under a window manager, as
// in a lesson: a click on the seat map with the real pointer leaves each of them above the main
// window, a box holding the input grab still takes its keys, and with the main window hidden
// behind the broadcast's ball a box or the quality dialog stays on top by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "broadcast/floating_ball.h"
#include "filesend/filesend.h"
#include "homework/homework.h"
#include "marking/marking.h"
#include "monitor/monitor.h"
#include "peers/fake_student.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "support/app_fixture.h"
#include "support/x11.h"
#include "tk/dialogs.h"

namespace {

class Stacking;

struct WindowCase {
  const char* name;
  const char* title;
  std::function<void(Stacking&)> open;
};

const std::vector<WindowCase>& cases();

class Stacking : public testsupport::AppTest {
 protected:
  bool wants_own_display() const override { return true; }
  std::string own_screen() const override { return "1366x768x24"; }

  void TearDown() override {
    AppTest::TearDown();
    klass_.reset();
  }

 public:
  shell::ComputerLabLayout& console() { return a(); }
  tk::Interp& interp() { return tcl(); }
  void press(const std::string& button) { tcl()(button, "invoke"); }
  // The window titled `title`, once it is framed ("" when it is not within 10 s).
  std::string framed_window(const std::string& title) {
    std::string win;
    if (!wait_until([&] { return !(win = find_window(title)).empty() && framed(win); }, 10000)) return "";
    EXPECT_TRUE(caught_up());
    return win;
  }
  // The same for the window that `button` opens.
  std::string open_window(const std::string& button, const std::string& title) {
    press(button);
    return framed_window(title);
  }
  // 标记学生, once it holds the grab.
  std::string open_marking_window() {
    const std::string mark = open_window(a().mark_student_btn, "标记学生");
    EXPECT_TRUE(wait_until([&] { return !mark.empty() && grabbing() == mark; }, 10000));
    return mark;
  }

  // The console full screen, one student (with a screen to show) on the roster.
  void start() {
    klass_ = std::make_unique<peers::FakeClass>(1, 60, false);
    const int shot_port = klass_->listen_shot();
    ASSERT_GT(shot_port, 0);
    (*klass_)[0].set_shot_jpeg(peers::test_jpeg(480, 270));
    make_app([&](shell::AppOptions& o) {
      o.fullscreen = true;
      o.screen_shot_port = shot_port;
    });
    add_student(klass_->ips()[0], "01", "张三");
    const std::string sw = tcl()("winfo", "screenwidth", ".");
    ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "width", ".") == sw && framed("."); }, 10000));
    ASSERT_TRUE(caught_up());
  }

 protected:
  unsigned long id_of(const std::string& hex) { return std::stoul(hex, nullptr, 16); }
  // Tk's wrapper around a toplevel: the window the window manager manages.
  unsigned long wrapper(const std::string& win) { return testsupport::x11_parent(id_of(tcl()("winfo", "id", win))); }
  bool framed(const std::string& win) {
    std::string frame;
    return tcl().try_call({"wm", "frame", win}, &frame) && id_of(frame) != wrapper(win);
  }
  // Waits until the window manager has dealt with all that came before (it mirrors the main
  // window's icon name, changed here, in a property of its own), then until the console has
  // handled what the window manager did meanwhile.
  bool caught_up() {
    const std::string token = "tavrel-sync-" + std::to_string(++syncs_);
    tcl()("wm", "iconname", ".", token);
    const unsigned long w = wrapper(".");
    if (!wait_until([&] { return testsupport::x11_utf8_property(w, "_NET_WM_VISIBLE_ICON_NAME").rfind(token, 0) == 0; },
                    10000))
      return false;
    tcl()("winfo", "pointerxy", ".");  // a round trip: the events sent before it are read
    tcl().update();
    return true;
  }
  // The mapped toplevel titled `title`, or "".
  std::string find_window(const std::string& title) {
    for (const std::string& w : tcl().call_list({"wm", "stackorder", "."})) {
      std::string t;
      if (tcl().try_call({"wm", "title", w}, &t) && t == title) return w;
    }
    return "";
  }
  bool above_main(const std::string& win) { return tcl()("wm", "stackorder", win, "isabove", ".") == "1"; }
  // A click with the real pointer on a spot of the seat map that no window covers, near one of
  // its corners or edges.
  void click_seat_map() {
    const int sw = std::stoi(tcl()("winfo", "screenwidth", ".")), sh = std::stoi(tcl()("winfo", "screenheight", "."));
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{
             {30, sh - 30}, {sw - 30, sh - 30}, {sw - 30, sh / 2}, {30, sh / 2}, {sw / 2, sh - 30}}) {
      if (tcl()("winfo", "containing", x, y) != a().seatmap->canvas) continue;
      ASSERT_TRUE(testsupport::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
      return;
    }
    FAIL() << "the windows cover every corner of the seat map";
  }
  // Shows the box `open` asks for with Tk's own dialog and runs `check` while the box is on the
  // screen, framed and showing its button; `check` ends with the keys that close the box. (The box's own loop goes
  // on once `check` has returned.) A box still open 10 s later is closed with its button.
  void while_box_open(const std::string& title, const std::function<void()>& open,
                      const std::function<void(const std::string&)>& check) {
    while_dialog_open(
        title,
        [&] {
          const std::string box = find_window(title);
          // Drawn with its button.
          return !box.empty() && tcl()("winfo", "ismapped", box + ".ok") == "1" ? box : "";
        },
        open, check, [&](const std::string& box) { tcl().try_call({box + ".ok", "invoke"}); });
  }
  // The same for any of Tk's dialogs, the one `find` names once it is drawn; `close` closes it
  // when the keys did not.
  void while_dialog_open(const std::string& what, const std::function<std::string()>& find,
                         const std::function<void()>& open, const std::function<void(const std::string&)>& check,
                         const std::function<void(const std::string&)>& close) {
    tk::set_dialog_responder(nullptr);
    bool seen = false, forced = false;
    std::string watchdog;
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&, poll] {
      const std::string box = find();
      if (box.empty() || !framed(box)) {
        tcl().after(20, *poll);
        return;
      }
      seen = true;
      // (Set first: a check that fails half-way leaves the dialog open.)
      watchdog = tcl().after(10000, [&, box] {
        watchdog.clear();
        if (!tcl().exists(box)) return;
        forced = true;
        close(box);
      });
      check(box);
    };
    tcl().after(20, *poll);
    open();
    if (!watchdog.empty()) tcl().after_cancel(watchdog);
    EXPECT_TRUE(seen) << "no dialog " << what;
    EXPECT_FALSE(forced) << "the keys did not close the dialog " << what;
  }
  // The toplevel holding the grab once it is on the screen, or "".
  std::string grabbing() {
    const std::string g = tcl()("grab", "current");
    return !g.empty() && tcl()("winfo", "toplevel", g) == g && tcl()("winfo", "ismapped", g) == "1" ? g : "";
  }
  // Waits until the keyboard is with toplevel `win`.
  bool keys_with(const std::string& win) {
    return wait_until([&] {
      const std::string f = tcl()("focus");
      return !f.empty() && tcl()("winfo", "toplevel", f) == win;
    }, 10000);
  }
  bool viewable(const std::string& win) { return tcl()("winfo", "viewable", win) == "1"; }
  // The main window on the screen and filling it (the window manager animates its coming back).
  bool full_screen_again() {
    return viewable(".") && tcl()("winfo", "rootx", ".") == "0" && tcl()("winfo", "rooty", ".") == "0" &&
           tcl()("winfo", "width", ".") == tcl()("winfo", "screenwidth", ".");
  }
  // A click with the real pointer on the ball, once it is on the screen.
  void click_ball() {
    ASSERT_TRUE(a().floating_ball);
    const std::string ball = a().floating_ball->ball_window();
    ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", ball) == "1"; }, 10000));
    ASSERT_TRUE(caught_up());
    const int x = std::stoi(tcl()("winfo", "rootx", ball)) + 64, y = std::stoi(tcl()("winfo", "rooty", ball)) + 64;
    ASSERT_TRUE(testsupport::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
  }

  std::unique_ptr<peers::FakeClass> klass_;
  int syncs_ = 0;
};

class WindowStacking : public Stacking, public ::testing::WithParamInterface<std::size_t> {};

const std::vector<WindowCase>& cases() {
  static const std::vector<WindowCase> all = {
      {"sendfile", "发送文件", [](Stacking& t) { t.press(t.console().send_file_btn); }},
      {"grades", "成绩登记", [](Stacking& t) { t.press(t.console().grade_registration_btn); }},
      {"message", "消息发送 - 教师机", [](Stacking& t) { t.press(t.console().send_message_btn); }},
      {"statistics", "历史统计", [](Stacking& t) { t.press(t.console().statistics_btn); }},
      {"liveview", "学生机 01 桌面 —— 张三（关闭本窗口即回到轮询）",
       [](Stacking& t) { t.console().monitor->open_student_focus("01"); }},
      {"quality", "广播画质设置",
       [](Stacking& t) {
         auto& a = t.console();
         if (!a.floating_ball)
           a.floating_ball = std::make_unique<broadcast::FloatingBall>(a, (a.program_folder() / "ico" / "1.ico").string());
         a.floating_ball->open_quality_settings();
       }},
      // Modal help pictures over their windows, holding the grab.
      {"sendhelp", "发送文件说明",
       [](Stacking& t) {
         t.press(t.console().send_file_btn);
         t.console().filesend->show_send_help();
       }},
      {"gradehelp", "成绩登记说明",
       [](Stacking& t) {
         t.press(t.console().grade_registration_btn);
         t.console().homework->show_grade_help();
       }},
      {"marking", "标记学生", [](Stacking& t) { t.press(t.console().mark_student_btn); }},
      {"upload", "上传学生座位信息", [](Stacking& t) { t.press(t.console().upload_btn); }},
      {"homework", "作业提交设置", [](Stacking& t) { t.press(t.console().set_homework_dir_btn); }},
      {"proxy", "代理服务", [](Stacking& t) { t.press(t.console().set_proxy_btn); }},
  };
  return all;
}

TEST_P(WindowStacking, StaysAboveTheMainWindowAfterAClickOnTheSeatMap) {
  start();
  const WindowCase& c = cases()[GetParam()];
  c.open(*this);
  std::string win;
  ASSERT_TRUE(wait_until([&] { return !(win = find_window(c.title)).empty() && framed(win); }, 10000)) << c.name;
  ASSERT_TRUE(caught_up());
  EXPECT_TRUE(above_main(win)) << c.name << " opened below the main window";
  click_seat_map();
  ASSERT_TRUE(caught_up());
  EXPECT_TRUE(above_main(win)) << c.name << " went behind the main window";
  EXPECT_EQ(tcl()("winfo", "ismapped", win), "1");
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowStacking, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

// Closing 发送文件 with its title bar's button says "设置已保存" in a box holding the grab: a
// click on the seat map leaves the box above the main window, and Return closes it.
TEST_F(Stacking, TheSavedBoxOfTheSendFileWindowOutlivesAClickOnTheSeatMap) {
  start();
  const std::string win = open_window(a().send_file_btn, "发送文件");
  ASSERT_FALSE(win.empty());
  while_box_open(
      "提示", [&] {
        ASSERT_TRUE(testsupport::x11_request_close(wrapper(win)));
        EXPECT_TRUE(wait_until([&] { return !a().filesend->send_window_open(); }, 30000));
      },
      [&](const std::string& box) {
        EXPECT_EQ(tcl()(box + ".msg", "cget", "-text"), "设置已保存");
        EXPECT_EQ(tcl()("grab", "current"), box);
        ASSERT_TRUE(caught_up());
        EXPECT_TRUE(above_main(box)) << "the box opened below the main window";
        click_seat_map();
        ASSERT_TRUE(caught_up());
        EXPECT_TRUE(above_main(box)) << "the box went behind the main window";
        // The window manager gave the focus to the main window; the box takes it back.
        const bool focused = wait_until([&] {
          const std::string f = tcl()("focus");
          return !f.empty() && tcl()("winfo", "toplevel", f) == box;
        }, 10000);
        EXPECT_TRUE(focused) << "the focus stays at " << tcl()("focus", "-displayof", ".");
        ASSERT_TRUE(testsupport::xdotool({"key", "Return"}));
      });
  EXPECT_EQ(tcl()(a().send_file_btn, "cget", "-state"), "normal");
}

// With the main window hidden behind the ball, a box the ball asks for and the quality dialog
// have no shown window to stand over: each stays on top by itself.
TEST_F(Stacking, WithTheMainWindowHiddenBoxesAndTheQualityDialogStayOnTop) {
  start();
  a().exit_fullscreen();
  ASSERT_TRUE(a().floating_ball);
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "viewable", ".") == "0"; }, 10000));
  a().floating_ball->open_quality_settings();
  std::string quality;
  ASSERT_TRUE(wait_until([&] { return !(quality = find_window("广播画质设置")).empty() && framed(quality); }, 10000));
  EXPECT_EQ(tcl()("wm", "transient", quality), "");  // it would be hidden with the main window
  // (The window manager confirms the state a moment after it is asked.)
  EXPECT_TRUE(wait_until([&] { return tcl()("wm", "attributes", quality, "-topmost") == "1"; }, 10000));
  tcl()("destroy", quality);
  while_box_open(
      "全屏广播", [&] { a().floating_ball->stop_broadcast_from_ball(); },
      [&](const std::string& box) {
        EXPECT_EQ(tcl()("wm", "transient", box), "");
        EXPECT_TRUE(wait_until([&] { return tcl()("wm", "attributes", box, "-topmost") == "1"; }, 10000));
        ASSERT_TRUE(caught_up());
        ASSERT_TRUE(testsupport::xdotool({"key", "Return"}));
      });
}


// The same desktop on both classroom screens.
class OnBothScreens : public Stacking, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string own_screen() const override { return std::string(GetParam()) + "x24"; }
};

std::string screen_name(const char* screen) {
  std::string s = screen;
  std::replace(s.begin(), s.end(), 'x', '_');
  return s;
}

// What holds the input grab: a modal window, a box, a chooser, a drop-down list. `over` opens the
// window it stands over (once that holds the grab it takes from it), `open` the holder itself.
struct GrabCase {
  const char* name;
  std::function<void(Stacking&)> open;
  std::function<void(Stacking&)> over = nullptr;
};

const std::vector<GrabCase>& grab_cases() {
  static const std::vector<GrabCase> all = {
      {"homework", [](Stacking& t) { t.press(t.console().set_homework_dir_btn); }},
      {"marking", [](Stacking& t) { t.press(t.console().mark_student_btn); }},
      {"upload", [](Stacking& t) { t.press(t.console().upload_btn); }},
      {"proxy", [](Stacking& t) { t.press(t.console().set_proxy_btn); }},
      {"sendhelp",
       [](Stacking& t) {
         t.press(t.console().send_file_btn);
         t.console().filesend->show_send_help();
       }},
      {"box", [](Stacking& t) { tk::show_info(t.interp(), "提示", "所有标记已清除"); }},
      {"chooser", [](Stacking& t) { t.press(t.console().marking->select_dir_button); },
       [](Stacking& t) { t.open_marking_window(); }},
      {"dropdown",
       [](Stacking& t) {
         t.press(t.console().grade_registration_btn);
         t.interp()("ttk::combobox::Post", t.console().homework->combo);
       }},
  };
  return all;
}

class EscapeWithAGrab : public Stacking, public ::testing::WithParamInterface<std::tuple<const char*, std::size_t>> {
 protected:
  std::string own_screen() const override { return std::string(std::get<0>(GetParam())) + "x24"; }
};

// Escape with the real keyboard while a window holds the grab: the window takes the key (a box
// or a chooser is cancelled, a drop-down list closes), the console stays on the screen, and the
// grab never sits on a window that is not.
TEST_P(EscapeWithAGrab, TheConsoleStaysAndTheGrabWithIt) {
  start();
  tk::set_dialog_responder(nullptr);
  const GrabCase& c = grab_cases()[std::get<1>(GetParam())];
  const std::string before = c.over ? (c.over(*this), grabbing()) : "";
  bool pressed = false;
  std::string watchdog;
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [&, poll] {
    const std::string g = grabbing();
    if (g.empty() || g == before || !(framed(g) || tcl()("wm", "overrideredirect", g) == "1")) {
      tcl().after(20, *poll);
      return;
    }
    pressed = true;
    // A box or a chooser the key did not close is closed 10 s later.
    watchdog = tcl().after(10000, [&, g] {
      watchdog.clear();
      tcl().try_call({"event", "generate", g, "<Escape>"});
    });
    ASSERT_TRUE(caught_up());
    ASSERT_TRUE(keys_with(g)) << g;
    ASSERT_TRUE(testsupport::xdotool({"key", "Escape"}));
    ASSERT_TRUE(caught_up());
    testsupport::save_screen_picture(std::string("escape_grab_") + c.name + "_" + std::get<0>(GetParam()));
    EXPECT_TRUE(viewable(".")) << "Escape hid the console while " << g << " held the grab";
  };
  tcl().after(20, *poll);
  c.open(*this);  // a box or a chooser returns once it is closed
  ASSERT_TRUE(wait_until([&] { return pressed; }, 10000)) << c.name << " took no grab";
  if (!watchdog.empty()) tcl().after_cancel(watchdog);
  ASSERT_TRUE(caught_up());
  EXPECT_TRUE(viewable(".")) << c.name << ": the console went";
  EXPECT_EQ(tcl()("wm", "state", "."), "normal");
  const std::string g = tcl()("grab", "current");
  EXPECT_TRUE(g.empty() || viewable(g)) << "the grab sits on " << g << ", which is not on the screen";
}

INSTANTIATE_TEST_SUITE_P(Grabs, EscapeWithAGrab,
                         ::testing::Combine(::testing::Values("1920x1080", "1366x768"),
                                            ::testing::Range<std::size_t>(0, grab_cases().size())),
                         [](const auto& info) {
                           return std::string(grab_cases()[std::get<1>(info.param)].name) + "_" +
                                  screen_name(std::get<0>(info.param));
                         });

// A window's minimise button takes the main window along (the window manager minimises a
// window with those it is transient for): while the window holds the grab both come back at
// once; otherwise the ball is there to bring them back, and the console answers the real
// pointer and keyboard again.
TEST_P(OnBothScreens, AWindowsMinimiseButtonLeavesAWayBack) {
  start();
  const std::string modal = open_window(a().set_homework_dir_btn, "作业提交设置");
  ASSERT_TRUE(wait_until([&] { return !modal.empty() && grabbing() == modal; }, 10000));
  ASSERT_TRUE(testsupport::xdotool({"windowminimize", std::to_string(wrapper(modal))}));
  ASSERT_TRUE(caught_up());
  EXPECT_TRUE(wait_until([&] { return viewable(".") && viewable(modal) && grabbing() == modal; }, 10000))
      << "the console stayed hidden with the grab on " << tcl()("grab", "current");
  tcl()("destroy", modal);

  const std::string chat = open_window(a().send_message_btn, "消息发送 - 教师机");
  ASSERT_FALSE(chat.empty());
  ASSERT_TRUE(testsupport::xdotool({"windowminimize", std::to_string(wrapper(chat))}));
  ASSERT_TRUE(wait_until([&] { return !viewable("."); }, 10000));
  click_ball();
  ASSERT_TRUE(wait_until([&] { return full_screen_again() && viewable(chat); }, 10000)) << "the ball did not bring them back";
  ASSERT_TRUE(caught_up());
  testsupport::save_screen_picture(std::string("minimised_and_back_") + GetParam());
  ASSERT_TRUE(keys_with("."));
  ASSERT_TRUE(testsupport::xdotool({"key", "Escape"}));
  EXPECT_TRUE(wait_until([&] { return !viewable("."); }, 10000)) << "the console took no key";
}

// The choosers of 标记学生 stand over it: transient for it, and above it after a click on it
// with the real pointer (the grab is theirs); Escape cancels them and nothing more.
TEST_P(OnBothScreens, TheMarkingWindowsChoosersStayAboveIt) {
  start();
  const std::string mark = open_marking_window();
  for (const std::string button : {mark + ".notebook.tab1.import", a().marking->select_dir_button}) {
    ASSERT_EQ(tcl()(button, "cget", "-state"), "normal") << button;
    while_dialog_open(
        button,
        [&] {
          const std::string g = grabbing();
          return g != mark ? g : "";
        },
        [&] { press(button); },
        [&](const std::string& chooser) {
          EXPECT_EQ(tcl()("wm", "transient", chooser), mark) << chooser;
          ASSERT_TRUE(caught_up());
          EXPECT_EQ(tcl()("wm", "stackorder", chooser, "isabove", mark), "1") << chooser << " opened below 标记学生";
          // A spot of the marking window beside its notebook that the chooser leaves free.
          const int x = std::stoi(tcl()("winfo", "rootx", mark)) + 6, y = std::stoi(tcl()("winfo", "rooty", mark)) + 6;
          ASSERT_EQ(tcl()("winfo", "containing", x, y), mark);
          ASSERT_TRUE(testsupport::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
          ASSERT_TRUE(caught_up());
          EXPECT_EQ(tcl()("wm", "stackorder", chooser, "isabove", mark), "1")
              << chooser << " went below 标记学生: " << tcl()("wm", "stackorder", ".");
          EXPECT_TRUE(above_main(chooser));
          testsupport::save_screen_picture("marking_chooser_" + std::string(GetParam()) +
                                           (chooser.find("choosedir") != std::string::npos ? "_folder" : "_file"));
          ASSERT_TRUE(keys_with(chooser));
          ASSERT_TRUE(testsupport::xdotool({"key", "Escape"}));
        },
        [&](const std::string& chooser) { tcl().try_call({"event", "generate", chooser, "<Escape>"}); });
    ASSERT_TRUE(caught_up());
    EXPECT_TRUE(viewable(".") && viewable(mark)) << "Escape in the chooser hid the console";
    EXPECT_EQ(grabbing(), mark);
  }
}

// A box that no window asked for (a worker's report) stands over the main window; a click with
// the real pointer on another window of the console brings that window up, and the box, which
// holds the grab, comes back over it.
TEST_P(OnBothScreens, ABoxHoldingTheGrabComesBackOverTheWindowClicked) {
  start();
  const std::string chat = open_window(a().send_message_btn, "消息发送 - 教师机");
  ASSERT_FALSE(chat.empty());
  while_box_open(
      "签到命令下发结果", [&] { tk::show_info(interp(), "签到命令下发结果", "已向 1 台学生机下发签到命令"); },
      [&](const std::string& box) {
        ASSERT_TRUE(caught_up());
        ASSERT_EQ(grabbing(), box);
        // A spot of the chat window that the box leaves free.
        const int x = std::stoi(tcl()("winfo", "rootx", chat)) + 8, y = std::stoi(tcl()("winfo", "rooty", chat)) + 8;
        ASSERT_EQ(tcl()("winfo", "toplevel", tcl()("winfo", "containing", x, y)), chat);
        ASSERT_TRUE(testsupport::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
        ASSERT_TRUE(caught_up());
        EXPECT_TRUE(wait_until([&] { return tcl()("wm", "stackorder", box, "isabove", chat) == "1"; }, 10000))
            << "the box stays below the window clicked: " << tcl()("wm", "stackorder", ".");
        ASSERT_TRUE(keys_with(box));
        ASSERT_TRUE(testsupport::xdotool({"key", "Return"}));
      });
}

// The quality dialog opened from the ball stays on top while the console is hidden; a click on
// the ball with the real pointer brings the console back with the dialog above it (transient
// for it, also after a click on the seat map); hidden again with the console, the ball's entry
// shows it alone on top once more.
TEST_P(OnBothScreens, TheQualityDialogComesBackAboveTheConsole) {
  start();
  a().exit_fullscreen();
  ASSERT_TRUE(wait_until([&] { return !viewable("."); }, 10000));
  a().floating_ball->open_quality_settings();
  const std::string quality = framed_window("广播画质设置");
  ASSERT_FALSE(quality.empty());
  click_ball();
  ASSERT_TRUE(wait_until([&] { return full_screen_again(); }, 10000));
  ASSERT_TRUE(caught_up());
  EXPECT_EQ(tcl()("wm", "transient", quality), ".");
  EXPECT_TRUE(viewable(quality));
  EXPECT_TRUE(above_main(quality)) << "the console came back over the dialog: " << tcl()("wm", "stackorder", ".");
  testsupport::save_screen_picture(std::string("quality_over_console_") + GetParam());
  click_seat_map();
  ASSERT_TRUE(caught_up());
  EXPECT_TRUE(above_main(quality)) << "the dialog went behind the main window";

  a().exit_fullscreen();
  ASSERT_TRUE(wait_until([&] { return !viewable(".") && !viewable(quality); }, 10000));
  a().floating_ball->open_quality_settings();
  EXPECT_TRUE(wait_until([&] { return viewable(quality); }, 10000));
  ASSERT_TRUE(caught_up());
  EXPECT_FALSE(viewable(".")) << "showing the dialog brought the console back";
  EXPECT_EQ(tcl()("wm", "transient", quality), "");
  EXPECT_TRUE(wait_until([&] { return tcl()("wm", "attributes", quality, "-topmost") == "1"; }, 10000));
}

INSTANTIATE_TEST_SUITE_P(Screens, OnBothScreens, ::testing::Values("1920x1080", "1366x768"),
                         [](const auto& info) { return screen_name(info.param); });

}  // namespace
