// The hand-over of sign-in steps from the connection threads to the UI thread. A connection
// thread queues its step and waits, bounded, for the reply. The UI thread takes every step
// waiting, applies them in order, writes the roster once for all of them, and only then lets
// their replies go, so no reply leaves before a save that holds its change. A step whose wait
// has expired is cancelled and never applied later.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace studentlink {

class SignInQueue {
 public:
  struct StepResult {
    std::string reply;
    bool applied = false;  // the roster changed
  };
  using Step = std::function<StepResult()>;

  struct Hooks {
    std::function<void(std::function<void()>)> post;                 // run on the UI thread
    std::function<void(std::function<void()>, int ms)> post_later;  // the same, after a pause
    std::function<bool()> save_busy;  // a roster save is under way (its dialog is open)
    std::function<void()> save;       // writes the roster back
    std::function<void()> note_activity;  // once per applied sign-in, after its reply is free
  };

  explicit SignInQueue(Hooks hooks);

  // Connection thread: queues the step and waits up to `wait_s` for the UI thread to take it.
  // Not taken by then: cancelled, and `timeout_reply` is the answer. Taken: the reply once the
  // save that holds it is done (or, should that save hang past another `wait_s`, the reply
  // already decided).
  std::string submit(Step step, double wait_s, const std::string& timeout_reply);

  // UI thread: applies every queued step, saves once, releases the replies; repeats while
  // steps come in. A call nested inside its own save (a dialog loop) leaves the work to the
  // running one.
  void drain();

  // Cancels every waiting step with `reply`; later submits get it at once.
  void stop(const std::string& reply);

 private:
  enum class State { Pending, Taken, Done, Cancelled };
  struct Entry {
    Step step;
    State state = State::Pending;
    std::string reply;
    bool decided = false;
    bool applied = false;
  };

  Hooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Entry>> queue_;
  bool stopped_ = false;
  std::string stop_reply_;
  bool draining_ = false;  // UI thread only
};

}  // namespace studentlink
