#include "studentlink/signin_queue.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "studentlink/signin_protocol.h"

namespace studentlink {

SignInQueue::SignInQueue(Hooks hooks) : hooks_(std::move(hooks)) {}

std::string SignInQueue::submit(Step step, double wait_s, const std::string& timeout_reply) {
  auto e = std::make_shared<Entry>();
  e->step = std::move(step);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return stop_reply_;
    queue_.push_back(e);
  }
  hooks_.post([this] { drain(); });
  const auto bound = std::chrono::duration<double>(wait_s);
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, bound, [&] { return e->state != State::Pending; });
  if (e->state == State::Pending) {
    e->state = State::Cancelled;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), e), queue_.end());
    return timeout_reply;
  }
  if (e->state == State::Taken) cv_.wait_for(lk, bound, [&] { return e->state == State::Done; });
  if (e->state == State::Done || e->decided) return e->reply;
  return e->state == State::Cancelled ? e->reply : timeout_reply;
}

void SignInQueue::drain() {
  if (draining_) return;
  if (hooks_.save_busy && hooks_.save_busy()) {
    // Someone else's save is showing a dialog: a save now would be folded into it and write
    // nothing yet. Come back when it is done.
    if (hooks_.post_later) hooks_.post_later([this] { drain(); }, 20);
    return;
  }
  draining_ = true;
  try {
    while (true) {
      std::vector<std::shared_ptr<Entry>> batch;
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& e : queue_)
          if (e->state == State::Pending) {
            e->state = State::Taken;
            batch.push_back(e);
          }
        queue_.clear();
      }
      if (batch.empty()) break;
      bool changed = false;
      for (auto& e : batch) {
        StepResult r;
        try {
          r = e->step();
        } catch (const std::exception& ex) {
          r = {std::string(kReplyErrorPrefix) + ex.what(), false};
        } catch (...) {
          r = {std::string(kReplyErrorPrefix) + "签到处理失败", false};
        }
        std::lock_guard<std::mutex> lk(mu_);
        e->reply = r.reply;
        e->applied = r.applied;
        e->decided = true;
        changed = changed || r.applied;
      }
      if (changed && hooks_.save) {
        try {
          hooks_.save();
        } catch (...) {
          // the writer reports its own failures; the sign-ins stand in memory
        }
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& e : batch) e->state = State::Done;
      }
      cv_.notify_all();
      if (hooks_.note_activity)
        for (auto& e : batch)
          if (e->applied) hooks_.note_activity();
    }
  } catch (...) {
    draining_ = false;
    throw;
  }
  draining_ = false;
}

void SignInQueue::stop(const std::string& reply) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    stop_reply_ = reply;
    for (auto& e : queue_)
      if (e->state == State::Pending) {
        e->state = State::Cancelled;
        e->reply = reply;
      }
    queue_.clear();
  }
  cv_.notify_all();
}

}  // namespace studentlink
