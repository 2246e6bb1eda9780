// The console's windows and boxes over its full-screen main window under a window manager, as
// in a lesson: a click on the seat map with the real pointer leaves each of them above the main
// window, a box holding the input grab still takes its keys, and with the main window hidden
// behind the broadcast's ball a box or the quality dialog stays on top by itself.
#include <gtest/gtest.h>

#include <functional>

#include "broadcast/floating_ball.h"
#include "filesend/filesend.h"
#include "homework/homework.h"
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
    tk::set_dialog_responder(nullptr);
    bool seen = false, forced = false;
    std::string watchdog;
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&, poll] {
      const std::string box = find_window(title);
      // Framed, and drawn with its button.
      if (box.empty() || !framed(box) || tcl()("winfo", "ismapped", box + ".ok") != "1") {
        tcl().after(20, *poll);
        return;
      }
      seen = true;
      check(box);
      watchdog = tcl().after(10000, [&, box] {
        watchdog.clear();
        if (!tcl().exists(box)) return;
        forced = true;
        tcl().try_call({box + ".ok", "invoke"});
      });
    };
    tcl().after(20, *poll);
    open();
    if (!watchdog.empty()) tcl().after_cancel(watchdog);
    EXPECT_TRUE(seen) << "no box " << title;
    EXPECT_FALSE(forced) << "the keys did not close the box " << title;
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
  press(a().send_file_btn);
  std::string win;
  ASSERT_TRUE(wait_until([&] { return !(win = find_window("发送文件")).empty() && framed(win); }, 10000));
  ASSERT_TRUE(caught_up());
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

}  // namespace
