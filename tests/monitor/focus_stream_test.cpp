// The live view's streaming thread against a fake student machine, without a window: frames
// arrive decoded, a broken connection is made again, a machine that gives nothing is given
// up after the failure limit, and the stop signal ends the thread without counting a failure.
#include <gtest/gtest.h>

#include <future>

#include "support/ports.h"
#include "monitor/focus_stream.h"
#include "peers/fake_student.h"

namespace {

class FocusStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    student = std::make_unique<peers::FakeStudent>(peers::loopback(42));
    request.port = testsupport::held_port();
    ASSERT_GT(request.port, 0);
    ASSERT_TRUE(student->listen_shot(request.port));
    student->set_shot_jpeg(peers::test_jpeg(64, 36));
    request.interval_ms = 20;
    request.timeout = 2.0;
    request.max_fails = 3;
    request.retry_pause = 0.05;
    stream = std::make_shared<monitor::FocusStream>();
  }
  void TearDown() override {
    stream->set();
    stream->cut();
    if (done.valid()) done.wait();
  }
  // Runs the streaming thread; counts what it hands to the UI side.
  void run() {
    hooks.frame_ready = [this] { ++ready; };
    hooks.lost = [this] { ++lost; };
    done = std::async(std::launch::async, [this] { monitor::run_focus_stream(stream, student->ip(), request, hooks); });
  }
  bool finished(double s = 20) { return done.wait_for(std::chrono::duration<double>(s)) == std::future_status::ready; }

  std::unique_ptr<peers::FakeStudent> student;
  monitor::FocusRequest request;
  std::shared_ptr<monitor::FocusStream> stream;
  monitor::FocusHooks hooks;
  std::atomic<int> ready{0}, lost{0};
  std::future<void> done;
};

}  // namespace

TEST_F(FocusStreamTest, FramesArriveDecodedAndFittedToTheView) {
  stream->set_view_size(128, 128);
  run();
  ASSERT_TRUE(student->wait_shot_frames(3));
  ASSERT_TRUE(student->wait_shot_requests(1));
  EXPECT_EQ(student->shot_requests()[0].bytes, "SHOT 1280 65 20\n");
  std::optional<monitor::FocusFrame> f;
  for (int i = 0; i < 200 && !f; ++i) {
    f = stream->take();
    if (!f) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->image.width, 64);
  ASSERT_TRUE(f->fitted);
  EXPECT_EQ(f->fitted->width, 128);
  EXPECT_EQ(f->fitted->height, 72);
  EXPECT_GE(ready.load(), 1);
  // While nobody takes them, newer frames replace the waiting one: one note, not one per frame.
  const int notes = ready;
  ASSERT_TRUE(student->wait_shot_frames(student->shot_frames_sent() + 5));
  EXPECT_LE(ready.load(), notes + 1);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_TRUE(stream->connected());
}

TEST_F(FocusStreamTest, ConnectsAgainAfterTheStudentClosesMidStream) {
  student->set_shot_stream_limit(2);
  run();
  ASSERT_TRUE(student->wait_shot_requests(4));
  // Every cycle delivered frames, so the failure count never reached the limit.
  EXPECT_EQ(lost.load(), 0);
  EXPECT_FALSE(finished(0));
}

TEST_F(FocusStreamTest, GivesUpAfterTheFailureLimitOfCyclesWithoutAFrame) {
  student->set_shot_mode(peers::FakeStudent::ShotMode::CloseSilently);
  run();
  ASSERT_TRUE(finished());
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(student->shot_requests().size(), 3u);
  EXPECT_EQ(ready.load(), 0);
}

TEST_F(FocusStreamTest, UndecodableFramesAreDroppedAndDoNotCountAsFailures) {
  student->set_shot_jpeg("not a jpeg");
  student->set_shot_stream_limit(1);
  run();
  ASSERT_TRUE(student->wait_shot_requests(5));
  EXPECT_EQ(ready.load(), 0);
  EXPECT_EQ(lost.load(), 0);
}

TEST_F(FocusStreamTest, StopEndsABlockedReadWithoutAFailure) {
  student->set_shot_mode(peers::FakeStudent::ShotMode::Stall);
  request.timeout = 30;  // only the cut can end the read in time
  run();
  ASSERT_TRUE(student->wait_shot_requests(1));
  for (int i = 0; i < 200 && !stream->connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stream->connected());
  stream->set();
  stream->cut();
  ASSERT_TRUE(finished(10));
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(student->shot_requests().size(), 1u);
}
