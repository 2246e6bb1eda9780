// The turn of the submission being received, as the queue sees it: how many submissions wait
// behind it, and a descriptor that becomes readable when another one arrives. An upload may
// hold the queue as long as its own pace allows while nobody waits; once someone does, it is
// held to a bound (upload.h), and a wait of the upload ends early when the first one arrives.
#pragma once

#include <atomic>
#include <cstddef>

namespace homework {

class QueueTurn {
 public:
  QueueTurn();
  ~QueueTurn();
  QueueTurn(const QueueTurn&) = delete;
  QueueTurn& operator=(const QueueTurn&) = delete;

  // The queue: `n` submissions wait now. More than before wakes the upload's wait.
  void set_waiting(std::size_t n);

  // The upload.
  bool others_waiting() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // Readable after an arrival, until clear_wake(); -1 when none could be made (the upload's
  // waits then end only at their own limits).
  int wake_fd() const { return fd_; }
  void clear_wake() const;

 private:
  std::atomic<std::size_t> waiting_{0};
  int fd_ = -1;
};

}  // namespace homework
