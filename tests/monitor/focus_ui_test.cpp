// The live view of one student: opened by a double click on a seat while polling runs, fed by
// the student's stream, fitted to its window, closed by its close button, by the failure limit,
// by another view or by stopping polling, with polling paused while it is open.
#include <gtest/gtest.h>

#include "monitor_fixture.h"
#include "tk/dialogs.h"

using monitortest::MonitorTest;

namespace {

class FocusTest : public MonitorTest {
 protected:
  // Polling on with every seat's picture shown.
  void polling(int count) {
    start(count);
    start_polling_from_menu();
    std::vector<std::string> seats;
    for (int i = 1; i <= count; ++i) seats.push_back(seatmap::seat_id(i));
    ASSERT_TRUE(wait_pictures(seats));
  }
  bool wait_painted() {
    return wait_until([&] { return m()._sb_focus_img_id.has_value(); }, 20000);
  }
  std::vector<std::string> focus_requests(int i) {
    std::vector<std::string> out;
    for (auto& r : student(i).shot_requests())
      if (r.bytes != "SHOT 480 55 0\n") out.push_back(r.bytes);
    return out;
  }
};

}  // namespace

TEST_F(FocusTest, DoubleClickDoesNothingWhilePollingIsOff) {
  start(1);
  double_click_seat("01");
  pump(100);
  EXPECT_TRUE(focus_windows().empty());
  EXPECT_FALSE(m()._sb_focus_seat);
}

TEST_F(FocusTest, DoubleClickOpensTheLiveViewAndItsCloseButtonResumesPolling) {
  polling(2);
  std::string out;
  ::testing::internal::CaptureStdout();
  double_click_seat("01");
  ASSERT_EQ(focus_windows().size(), 1u);
  const std::string win = *m()._sb_focus_win;
  EXPECT_EQ(m()._sb_focus_seat, "01");
  EXPECT_EQ(ui()("wm", "title", win), "学生机 01 桌面 —— 学生1（关闭本窗口即回到轮询）");
  EXPECT_EQ(ui()(*m()._sb_focus_name_lbl, "cget", "-text"), " 学生1 ");
  EXPECT_EQ(ui()("wm", "attributes", win, "-topmost"), "1");
  // Polling pauses: no tick is pending and the pictures stay.
  EXPECT_FALSE(m()._sb_poll_after);
  EXPECT_TRUE(picture("01") && picture("02"));
  ASSERT_TRUE(wait_painted());
  EXPECT_EQ(focus_requests(1).front(), "SHOT 1280 65 250\n");
  // The frame fills the window, keeping its shape.
  ui().update();
  const int w = std::stoi(ui()("winfo", "width", win)), h = std::stoi(ui()("winfo", "height", win));
  ASSERT_TRUE(wait_until([&] { return photo_size(*m()._sb_focus_photo) == monitor::fit_size(480, 270, w, h); }));
  auto xy = ui().call_list({*m()._sb_focus_canvas, "coords", *m()._sb_focus_img_id});
  EXPECT_DOUBLE_EQ(std::stod(xy[0]), w / 2.0);
  EXPECT_DOUBLE_EQ(std::stod(xy[1]), h / 2.0);
  EXPECT_TRUE(photo_pixel_near(*m()._sb_focus_photo, 10, photo_size(*m()._sb_focus_photo).second / 2,
                               monitortest::left_colour(1)));
  // Later frames of the same size reuse the photo image and the canvas item.
  const std::string photo = *m()._sb_focus_photo;
  const int item = *m()._sb_focus_img_id;
  const int sent = student(1).shot_frames_sent();
  ASSERT_TRUE(wait_until([&] { return student(1).shot_frames_sent() >= sent + 3; }));
  pump(100);
  EXPECT_EQ(m()._sb_focus_photo, photo);
  EXPECT_EQ(m()._sb_focus_img_id, item);

  close_focus_window();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(focus_windows().empty());
  EXPECT_FALSE(m()._sb_focus_seat || m()._sb_focus_win || m()._sb_focus_stop || m()._sb_focus_photo ||
               m()._sb_focus_img_id || m()._sb_focus_last_image);
  EXPECT_TRUE(m()._sb_poll_after.has_value());
  EXPECT_NE(out.find("[轮询画面] 暂停轮询，放大查看学生机 01（学生1）"), std::string::npos) << out;
  EXPECT_NE(out.find("[轮询画面] 关闭放大窗口，回到轮询"), std::string::npos) << out;
  // The student sees its stream end.
  EXPECT_TRUE(wait_until([&] { return student(1).shot_connections_open() == 0; }));
}

TEST_F(FocusTest, TheViewFollowsItsWindowSize) {
  polling(1);
  double_click_seat("01");
  ASSERT_TRUE(wait_painted());
  ui()("wm", "geometry", *m()._sb_focus_win, "400x300");
  ASSERT_TRUE(wait_until([&] { return photo_size(*m()._sb_focus_photo) == std::make_pair(400, 225); }));
  auto xy = ui().call_list({*m()._sb_focus_canvas, "coords", *m()._sb_focus_img_id});
  EXPECT_DOUBLE_EQ(std::stod(xy[0]), 200);
  EXPECT_DOUBLE_EQ(std::stod(xy[1]), 150);
  // The name stays in the top-right corner.
  const auto& lbl = *m()._sb_focus_name_lbl;
  ui().update();
  EXPECT_EQ(std::stoi(ui()("winfo", "x", lbl)) + std::stoi(ui()("winfo", "width", lbl)), 400 - 12);
  EXPECT_EQ(std::stoi(ui()("winfo", "y", lbl)), 12);
}

TEST_F(FocusTest, ClicksFindSeatsByTheirBoxesEdgesIncluded) {
  polling(2);
  auto b = box("02");
  double_click(b.x1, b.y2);  // on the corner, over the thumbnail's margin
  EXPECT_EQ(m()._sb_focus_seat, "02");
  m()._sb_focus_close(false);
  // Outside every box: nothing.
  double_click(2, 2);
  EXPECT_FALSE(m()._sb_focus_seat);
  EXPECT_TRUE(focus_windows().empty());
}

TEST_F(FocusTest, TheViewClosesItselfAfterTheFailureLimitAndPollingResumes) {
  shell::constants().SB_FOCUS_MAX_FAILS = 3;
  polling(2);
  a().monitor->focus_retry_pause = 0.05;
  student(1).set_shot_mode(peers::FakeStudent::ShotMode::CloseSilently);
  ::testing::internal::CaptureStdout();
  double_click_seat("01");
  // On a busy machine the three failures can all come while the view is still being mapped,
  // so the view may be gone again already; the console's lines tell that it was opened.
  const bool closed = wait_until([&] { return !m()._sb_focus_seat; }, 30000);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(closed) << out;
  EXPECT_NE(out.find("[轮询画面] 暂停轮询，放大查看学生机 01"), std::string::npos) << out;
  EXPECT_TRUE(focus_windows().empty());
  EXPECT_EQ(focus_requests(1).size(), 3u);
  EXPECT_NE(out.find("[轮询画面] 关闭放大窗口（与学生机 01 的连接中断），回到轮询"), std::string::npos) << out;
  // Polling goes on: the last batch again at once, then ticks.
  EXPECT_TRUE(m()._sb_poll_on);
  EXPECT_TRUE(m()._sb_poll_after.has_value());
  const auto asked = student(2).shot_requests().size();
  EXPECT_TRUE(wait_until([&] { return student(2).shot_requests().size() > asked; }));
}

TEST_F(FocusTest, AStudentThatReconnectsKeepsTheViewOpen) {
  shell::constants().SB_FOCUS_MAX_FAILS = 2;
  polling(1);
  a().monitor->focus_retry_pause = 0.05;
  student(1).set_shot_stream_limit(1);  // one frame, then the connection closes
  double_click_seat("01");
  ASSERT_TRUE(wait_until([&] { return focus_requests(1).size() >= 4; }, 30000));
  EXPECT_EQ(m()._sb_focus_seat, "01");
  EXPECT_TRUE(m()._sb_focus_img_id.has_value());
}

TEST_F(FocusTest, ASeatWithoutAnAddressWarnsAndOpensNothing) {
  polling(2);
  {
    std::lock_guard<std::mutex> lk(a().roster->mutex);
    a().roster->student_info[1]->set("学生机IP", "");
  }
  double_click_seat("02");
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(dialogs.back().kind, tk::DialogKind::Warning);
  EXPECT_EQ(dialogs.back().title, "提示");
  EXPECT_EQ(dialogs.back().message,
            "未找到学生机 02 对应的 IP 地址，无法显示它的画面。\n（该座位还没导入学生信息，或学生信息里没填学生机IP）");
  EXPECT_TRUE(focus_windows().empty());
  EXPECT_TRUE(m()._sb_poll_after.has_value());  // polling undisturbed
  // With a view open, that view stays as it was.
  double_click_seat("01");
  ASSERT_EQ(m()._sb_focus_seat, "01");
  double_click_seat("02");
  EXPECT_EQ(m()._sb_focus_seat, "01");
  EXPECT_EQ(focus_windows().size(), 1u);
}

TEST_F(FocusTest, ASecondSeatReplacesTheViewAndPollingStaysPaused) {
  polling(2);
  double_click_seat("01");
  ASSERT_TRUE(wait_painted());
  const std::string first = *m()._sb_focus_win;
  double_click_seat("02");
  EXPECT_EQ(m()._sb_focus_seat, "02");
  EXPECT_EQ(focus_windows(), std::vector<std::string>{*m()._sb_focus_win});
  EXPECT_FALSE(ui().exists(first));
  EXPECT_FALSE(m()._sb_poll_after);
  ASSERT_TRUE(wait_painted());
  EXPECT_TRUE(wait_until([&] { return student(1).shot_connections_open() == 0; }));
}

TEST_F(FocusTest, StoppingPollingClosesTheViewWithoutResuming) {
  polling(1);
  double_click_seat("01");
  ASSERT_TRUE(wait_painted());
  right_click_empty();
  EXPECT_EQ(poll_entry_label(), monitor::kPollMenuStop);
  choose_poll_entry();
  EXPECT_TRUE(focus_windows().empty());
  EXPECT_FALSE(m()._sb_focus_seat);
  EXPECT_FALSE(m()._sb_poll_on);
  EXPECT_FALSE(m()._sb_poll_after);
  EXPECT_TRUE(m()._sb_poll_imgs.empty());
  // Frames still on their way are dropped.
  pump(300);
  EXPECT_FALSE(m()._sb_focus_img_id);
}

TEST_F(FocusTest, TheNameComesFromTheSeatThenTheRoster) {
  polling(2);
  // Seat 01 shows another name than its row (a seat change shown on the map).
  ui()(canvas(), "itemconfigure", a().seatmap->computer_texts.get("01")->name_text, "-text", "张三\n未签到");
  double_click_seat("01");
  EXPECT_EQ(ui()("wm", "title", *m()._sb_focus_win), "学生机 01 桌面 —— 张三（关闭本窗口即回到轮询）");
  // Seat 02 shows nothing and its row has no name.
  ui()(canvas(), "itemconfigure", a().seatmap->computer_texts.get("02")->name_text, "-text", "");
  {
    std::lock_guard<std::mutex> lk(a().roster->mutex);
    a().roster->student_info[1]->set("姓名", "");
  }
  double_click_seat("02");
  EXPECT_EQ(ui()("wm", "title", *m()._sb_focus_win), "学生机 02 桌面 —— （未导入姓名）（关闭本窗口即回到轮询）");
  EXPECT_EQ(ui()(*m()._sb_focus_name_lbl, "cget", "-text"), " （未导入姓名） ");
}

TEST_F(FocusTest, AStaleFailureCloseLeavesANewerViewOpen) {
  polling(1);
  double_click_seat("01");
  auto old_stream = m()._sb_focus_stop;
  double_click_seat("01");  // the same seat again: a new view with a new stream
  ASSERT_NE(m()._sb_focus_stop, old_stream);
  m()._sb_focus_close(true, "与学生机 01 的连接中断", old_stream);
  EXPECT_EQ(m()._sb_focus_seat, "01");
  ASSERT_TRUE(wait_painted());
}
