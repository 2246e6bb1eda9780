// Frames whose few hundred bytes announce a huge picture: polling and the live view decode
// them at no more than they show, or refuse them, so the console's memory stays where honest
// frames keep it. Measured as the peak resident size of this process (which runs the console)
// against its resident size before.
#include <gtest/gtest.h>

#include <fstream>

#include "monitor_fixture.h"

using monitortest::MonitorTest;

namespace {

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
std::int64_t status_kb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

// The resident size now; the peak starts again from it.
std::int64_t baseline_now() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS");
}

constexpr std::int64_t kAllowedKb = 40 * 1024;

}  // namespace

TEST_F(MonitorTest, FramesAnnouncingHugePicturesLeaveTheMemoryWhereItWas) {
  constexpr int kSeats = 10;
  start(kSeats);
  std::vector<std::string> seats;
  for (int i = 1; i <= kSeats; ++i) seats.push_back(seatmap::seat_id(i));
  start_polling_from_menu();
  ASSERT_TRUE(wait_pictures(seats));
  auto frames_sent = [&] {
    int n = 0;
    for (int i = 1; i <= kSeats; ++i) n += student(i).shot_frames_sent();
    return n;
  };
  auto rounds = [&](int n) {
    const int sent = frames_sent();
    return wait_until([&] { return frames_sent() >= sent + n * kSeats; }, 30000);
  };

  const std::string small = peers::test_jpeg(64, 36);
  ASSERT_TRUE(rounds(1));

  // The live view (polling pauses meanwhile): honest frames first, then 5120 x 5120, four
  // times its requested width.
  // Its stream closes after every few frames, so that the view connects again and gets what
  // the student sends now.
  student(2).set_shot_jpeg(peers::test_jpeg(1280, 720));
  student(2).set_shot_stream_limit(5);
  double_click_seat("02");
  ASSERT_EQ(focus_windows().size(), 1u);
  auto focus_frames = [&](int n) {
    const int sent = student(2).shot_frames_sent();
    return wait_until([&] { return student(2).shot_frames_sent() >= sent + n && m()._sb_focus_photo; }, 30000);
  };
  ASSERT_TRUE(focus_frames(12));
  std::int64_t base = baseline_now();
  student(2).set_shot_jpeg(peers::with_declared_size(small, 5120, 5120));
  ASSERT_TRUE(focus_frames(15));
  EXPECT_LE(m()._sb_focus_last_image->width, 1536);
  EXPECT_LT(status_kb("VmHWM") - base, kAllowedKb) << "live view, from " << base << " kB";
  close_focus_window();

  // Polling again: after two rounds of honest frames, every student sends a bomb. 6320 x 6320
  // (120 MB decoded) is refused at its header; 1920 x 1920, four times the requested width,
  // is decoded at an eighth of it.
  ASSERT_TRUE(rounds(2));
  base = baseline_now();
  for (int i = 1; i <= kSeats; ++i) {
    const int side = i % 2 ? 6320 : 1920;
    student(i).set_shot_jpeg(peers::with_declared_size(small, side, side));
  }
  ASSERT_TRUE(rounds(3));
  EXPECT_LT(status_kb("VmHWM") - base, kAllowedKb) << "polling, from " << base << " kB";
  EXPECT_TRUE(picture("01"));  // a refused frame leaves the previous picture
}
