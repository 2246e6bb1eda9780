#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/tk_fixture.h"
#include "tk/dialogs.h"
#include "tk/windows.h"

using testsupport::TkTest;

TEST_F(TkTest, WordsAreNeverEvaluated) {
  // A student name that would run a command if it were ever pasted into a script.
  std::string evil = "[exec rm -rf ~] $env(HOME) {\"; puts boom";
  tcl()("label", ".l", "-text", evil);
  EXPECT_EQ(tcl()(".l", "cget", "-text"), evil);
  tcl().set_var("v", evil);
  EXPECT_EQ(tcl().get_var("v"), evil);
  tcl()("canvas", ".c");
  std::string id = tcl()(".c", "create", "text", 10, 10, "-text", evil);
  EXPECT_EQ(tcl()(".c", "itemcget", id, "-text"), evil);
}

TEST_F(TkTest, CallbacksBindingsAndTimers) {
  int clicks = 0;
  std::string cmd = tcl().callback([&] { ++clicks; });
  tcl()("button", ".b", "-command", cmd);
  tcl()(".b", "invoke");
  tcl()(".b", "invoke");
  EXPECT_EQ(clicks, 2);

  tk::Event seen;
  tcl()("canvas", ".c", "-width", 200, "-height", 100);
  tcl()("pack", ".c");
  tcl().bind(".c", "<Button-1>", [&](const tk::Event& e) {
    seen = e;
    return std::string("break");
  });
  tcl().update();
  tcl()("event", "generate", ".c", "<Button-1>", "-x", 17, "-y", 23);
  EXPECT_EQ(seen.x, 17);
  EXPECT_EQ(seen.y, 23);
  EXPECT_EQ(seen.widget, ".c");

  bool fired = false, cancelled_fired = false;
  tcl().after(10, [&] { fired = true; });
  std::string id = tcl().after(20, [&] { cancelled_fired = true; });
  tcl().after_cancel(id);
  EXPECT_TRUE(wait_until([&] { return fired; }, 2000));
  pump(50);
  EXPECT_FALSE(cancelled_fired);
}

TEST_F(TkTest, ExceptionsBecomeTclErrorsNotCrashes) {
  std::string cmd = tcl().command([](const std::vector<std::string>&) -> std::string { throw std::runtime_error("bad thing"); });
  std::string err;
  EXPECT_FALSE(tcl().try_call({cmd}, nullptr, &err));
  EXPECT_EQ(err, "bad thing");
  // From a timer the error goes to the background handler (stderr), and the loop goes on.
  bool after_ok = false;
  testing::internal::CaptureStderr();
  tcl().after(1, [] { throw std::runtime_error("timer failure"); });
  tcl().after(20, [&] { after_ok = true; });
  EXPECT_TRUE(wait_until([&] { return after_ok; }, 2000));
  // Background errors are reported from an idle handler: run every idle handler now pending.
  while (Tcl_DoOneEvent(TCL_IDLE_EVENTS | TCL_DONT_WAIT)) {
  }
  std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_NE(stderr_text.find("timer failure"), std::string::npos);
}

TEST_F(TkTest, PostedWorkWaitsWhileOnlyWindowEventsAreServiced) {
  // Tk services window events alone while it waits for a toplevel to be mapped; posted work
  // (which may destroy that toplevel) must not run there.
  std::atomic<bool> posted{false};
  bool ran = false;
  std::thread([&] {
    tcl().post([&] { ran = true; });
    posted = true;
  }).join();
  ASSERT_TRUE(posted);
  while (Tcl_ServiceEvent(TCL_WINDOW_EVENTS)) {
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(wait_until([&] { return ran; }, 5000));
}

TEST_F(TkTest, PostRunsOnTheUiThreadInOrder) {
  std::vector<int> order;
  std::thread::id ui = std::this_thread::get_id();
  std::atomic<bool> wrong_thread{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        tcl().post([&, t, i] {
          if (std::this_thread::get_id() != ui) wrong_thread = true;
          order.push_back(t * 1000 + i);
        });
    });
  for (auto& w : workers) w.join();
  EXPECT_TRUE(wait_until([&] { return order.size() == 400; }, 5000));
  EXPECT_FALSE(wrong_thread);
  // Each thread's items keep their posting order.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int v : order)
      if (v / 1000 == t) {
        EXPECT_GT(v % 1000, last);
        last = v % 1000;
      }
  }
  // A worker waiting for a result computed on the UI thread.
  int answer = 0;
  std::thread w([&] { answer = tcl().post_and_wait<int>([&] { return static_cast<int>(order.size()) + 1; }); });
  EXPECT_TRUE(wait_until([&] { return answer != 0; }, 5000));
  w.join();
  EXPECT_EQ(answer, 401);
}

TEST_F(TkTest, VariableTracesAndDialogSeam) {
  int writes = 0;
  tcl().set_var("proxy_enable", 0);
  tcl().trace_write("proxy_enable", [&] { ++writes; });
  tcl().set_var("proxy_enable", 1);
  tcl().set_var("proxy_enable", 1);  // the same value still counts
  EXPECT_EQ(writes, 2);

  scripted_answers = {std::string("no"), std::string("typed [text]")};
  EXPECT_FALSE(tk::ask_yes_no(tcl(), "标题", "确定?"));
  EXPECT_EQ(tk::ask_string(tcl(), "名字", "输入"), "typed [text]");
  tk::show_error(tcl(), "错误", "出错了");
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[2].kind, tk::DialogKind::Error);
  EXPECT_EQ(dialogs[2].title, "错误");
  EXPECT_EQ(dialogs[2].message, "出错了");
}

// A dialog stands over the window that asked while that window is shown and stays above the
// main window (and over the window holding the grab); else over the main window; with nothing
// shown, over no window.
TEST_F(TkTest, DialogsStandOverAShownWindowThatStaysAboveTheMainWindow) {
  auto viewable = [&](const std::string& w) { return tcl()("winfo", "viewable", w) == "1"; };
  tcl()("wm", "deiconify", ".");
  for (const char* w : {".near", ".loose", ".nearer", ".gone"}) tcl()("toplevel", w);
  tcl()("wm", "transient", ".near", ".");
  tcl()("wm", "transient", ".nearer", ".near");
  tcl()("wm", "transient", ".gone", ".");
  tcl()("frame", ".near.f");
  tcl()("pack", ".near.f");
  tcl()("wm", "withdraw", ".gone");
  ASSERT_TRUE(wait_until([&] { return viewable(".") && viewable(".near.f") && viewable(".loose") && viewable(".nearer"); }));
  EXPECT_TRUE(tk::stays_above_main(tcl(), ".nearer"));
  EXPECT_FALSE(tk::stays_above_main(tcl(), ".loose"));
  EXPECT_EQ(tk::dialog_owner(tcl(), ".near.f"), ".near.f");
  EXPECT_EQ(tk::dialog_owner(tcl(), ".nearer"), ".nearer");
  EXPECT_EQ(tk::dialog_owner(tcl(), ".loose"), ".");  // the main window could cover it
  EXPECT_EQ(tk::dialog_owner(tcl(), ".gone"), ".");   // not on the screen
  EXPECT_EQ(tk::dialog_owner(tcl(), ".none"), ".");
  EXPECT_EQ(tk::dialog_owner(tcl(), ""), ".");
  // A window holding the grab takes no click until the dialog is answered: the dialog stands
  // over it, or over a window that does.
  tcl()("grab", "set", ".near");
  EXPECT_EQ(tk::dialog_owner(tcl(), ""), ".near");
  EXPECT_EQ(tk::dialog_owner(tcl(), "."), ".near");
  EXPECT_EQ(tk::dialog_owner(tcl(), ".loose"), ".near");
  EXPECT_EQ(tk::dialog_owner(tcl(), ".near.f"), ".near.f");
  EXPECT_EQ(tk::dialog_owner(tcl(), ".nearer"), ".nearer");
  tcl()("grab", "release", ".near");
  // The main window hidden (behind the broadcast's ball): a shown window serves, else none.
  tcl()("wm", "withdraw", ".");
  ASSERT_TRUE(wait_until([&] { return !viewable("."); }));
  EXPECT_EQ(tk::dialog_owner(tcl(), ".loose"), ".loose");
  EXPECT_EQ(tk::dialog_owner(tcl(), ""), "");
  tcl()("wm", "deiconify", ".");
}

TEST_F(TkTest, RealAskStringDialogAnswersThroughTk) {
  tk::set_dialog_responder(nullptr);
  // Type into the real prompt from a timer, then press OK.
  tcl().after(200, [&] {
    std::string top;
    for (auto& w : tcl().call_list({"winfo", "children", "."}))
      if (w.rfind(".ask", 0) == 0) top = w;
    ASSERT_FALSE(top.empty());
    tcl()(top + ".e", "delete", 0, "end");
    tcl()(top + ".e", "insert", 0, "王[1]");
    tcl()(top + ".b.ok", "invoke");
  });
  auto got = tk::ask_string(tcl(), "改名", "新名字:", "旧");
  EXPECT_EQ(got, "王[1]");
}

TEST_F(TkTest, ABlockingWaitWakesForFileEventsAndForWorkFromOtherThreads) {
  // A channel's file handler goes through the event loop's own wait.
  tcl().eval_script("lassign [chan pipe] ::r ::w; fconfigure $::r -blocking 0; "
                    "fileevent $::r readable {append ::got [read $::r]}; puts -nonewline $::w hello; flush $::w");
  EXPECT_TRUE(wait_until([&] { return tcl().get_var("got") == "hello"; }));
  tcl().eval_script("close $::w; close $::r");
  // Work posted while the loop sleeps with nothing else to wake it.
  tcl().update();
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tcl().post([&] { ran = true; });
  });
  // The loop blocks in its own wait. If the wake-up is lost, the limit's timer ends that wait
  // (and the posted work, queued before it, then runs): the test fails instead of hanging.
  constexpr auto kLimit = std::chrono::seconds(20);
  bool gave_up = false;
  const auto start = std::chrono::steady_clock::now();
  const std::string limit = tcl().after(static_cast<int>(std::chrono::milliseconds(kLimit).count()), [&] { gave_up = true; });
  while (!ran && !gave_up) Tcl_DoOneEvent(0);
  const auto waited = std::chrono::steady_clock::now() - start;
  tcl().after_cancel(limit);
  poster.join();
  EXPECT_TRUE(ran) << "the posted work never ran";
  EXPECT_LT(waited, kLimit) << "the posted work did not wake the loop; the limit's timer did";
}
