// The hand-over of sign-in steps to the UI thread, with a hand-driven "UI thread".
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "studentlink/signin_queue.h"

using studentlink::SignInQueue;

namespace {

// Posted work waits here until the test runs it, as the event loop would.
struct FakeUi {
  std::mutex mu;
  std::vector<std::function<void()>> posted;
  int saves = 0;
  int notes = 0;
  bool busy = false;
  std::vector<std::string> applied;  // in order
  std::vector<int> applied_at_save;  // how many steps were applied at each save

  SignInQueue::Hooks hooks() {
    SignInQueue::Hooks h;
    h.post = [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> lk(mu);
      posted.push_back(std::move(fn));
    };
    h.post_later = [this](std::function<void()> fn, int) { h_post(std::move(fn)); };
    h.save_busy = [this] { return busy; };
    h.save = [this] {
      ++saves;
      applied_at_save.push_back(static_cast<int>(applied.size()));
    };
    h.note_activity = [this] { ++notes; };
    return h;
  }
  void h_post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu);
    posted.push_back(std::move(fn));
  }
  void run_posted() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> lk(mu);
      now.swap(posted);
    }
    for (auto& f : now) f();
  }
  std::size_t pending() {
    std::lock_guard<std::mutex> lk(mu);
    return posted.size();
  }
};

}  // namespace

TEST(SignInQueue, OneSaveCoversEveryStepQueuedBeforeItAndRepliesFollowIt) {
  FakeUi ui;
  SignInQueue q(ui.hooks());
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 5; ++i)
    replies.push_back(std::async(std::launch::async, [&, i] {
      return q.submit(
          [&, i] {
            ui.applied.push_back(std::to_string(i));
            return SignInQueue::StepResult{"ok" + std::to_string(i), i != 3};
          },
          30, "timeout");
    }));
  while (ui.pending() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // No reply leaves before the UI thread has run the steps and saved.
  for (auto& r : replies) EXPECT_EQ(r.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ui.run_posted();
  std::multiset<std::string> got;
  for (auto& r : replies) got.insert(r.get());
  EXPECT_EQ(got, (std::multiset<std::string>{"ok0", "ok1", "ok2", "ok3", "ok4"}));
  EXPECT_EQ(ui.saves, 1);
  EXPECT_EQ(ui.applied_at_save, std::vector<int>{5});
  EXPECT_EQ(ui.notes, 4);  // the step that changed nothing does not count as activity
}

TEST(SignInQueue, AnExpiredStepIsCancelledAndNeverAppliedLater) {
  FakeUi ui;
  SignInQueue q(ui.hooks());
  bool ran = false;
  EXPECT_EQ(q.submit([&] { ran = true; return SignInQueue::StepResult{"late", true}; }, 0.05, "timeout"), "timeout");
  ui.run_posted();
  EXPECT_FALSE(ran);
  EXPECT_EQ(ui.saves, 0);
  // A retry is answered normally.
  auto retry = std::async(std::launch::async, [&] {
    return q.submit([] { return SignInQueue::StepResult{"fine", true}; }, 30, "timeout");
  });
  while (ui.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ui.run_posted();
  EXPECT_EQ(retry.get(), "fine");
}

TEST(SignInQueue, AFailingStepGetsAnErrorReply) {
  FakeUi ui;
  SignInQueue q(ui.hooks());
  auto r = std::async(std::launch::async, [&] {
    return q.submit([]() -> SignInQueue::StepResult { throw std::runtime_error("canvas gone"); }, 30, "timeout");
  });
  while (ui.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ui.run_posted();
  EXPECT_EQ(r.get(), "处理请求出错: canvas gone");
  EXPECT_EQ(ui.saves, 0);
}

TEST(SignInQueue, StepsWaitWhileAnotherSaveIsUnderWayAndRunInsideANestedLoop) {
  FakeUi ui;
  SignInQueue q(ui.hooks());
  ui.busy = true;
  auto first = std::async(std::launch::async, [&] {
    return q.submit([&] { ui.applied.push_back("a"); return SignInQueue::StepResult{"a", true}; }, 30, "timeout");
  });
  while (ui.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ui.run_posted();  // the teacher's own save is showing a dialog: nothing is applied
  EXPECT_TRUE(ui.applied.empty());
  ui.busy = false;
  ui.run_posted();  // the retry posted by the busy drain
  EXPECT_EQ(first.get(), "a");
  // A drain reached from inside a step (a nested dialog loop) leaves the work to the running one.
  std::future<std::string> second;
  auto outer = std::async(std::launch::async, [&] {
    return q.submit(
        [&] {
          second = std::async(std::launch::async, [&] {
            return q.submit([&] { ui.applied.push_back("c"); return SignInQueue::StepResult{"c", true}; }, 30, "timeout");
          });
          while (ui.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ui.run_posted();  // the nested loop runs the posted drain
          ui.applied.push_back("b");
          return SignInQueue::StepResult{"b", true};
        },
        30, "timeout");
  });
  while (ui.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ui.run_posted();
  EXPECT_EQ(outer.get(), "b");
  EXPECT_EQ(second.get(), "c");
  EXPECT_EQ(ui.applied, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SignInQueue, StopAnswersWhatWaits) {
  FakeUi ui;
  SignInQueue q(ui.hooks());
  auto r = std::async(std::launch::async, [&] { return q.submit([] { return SignInQueue::StepResult{"x", true}; }, 30, "t"); });
  while (ui.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  q.stop("bye");
  EXPECT_EQ(r.get(), "bye");
  EXPECT_EQ(q.submit([] { return SignInQueue::StepResult{"x", true}; }, 30, "t"), "bye");
}
