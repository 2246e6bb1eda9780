/*
 * Pairs an atomic count of waiting submissions with an eventfd that is written only when the count
 * rises.
 */
#include "homework/queue_turn.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace homework {

QueueTurn::QueueTurn() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

QueueTurn::~QueueTurn() {
  if (fd_ >= 0) ::close(fd_);
}

void QueueTurn::set_waiting(std::size_t n) {
  const std::size_t before = waiting_.exchange(n, std::memory_order_relaxed);
  if (n > before && fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(fd_, &one, sizeof one);
  }
}

// One read resets the counter however many arrivals it summed; with none pending, the non-blocking
// read returns at once.
void QueueTurn::clear_wake() const {
  if (fd_ < 0) return;
  std::uint64_t v = 0;
  [[maybe_unused]] auto r = ::read(fd_, &v, sizeof v);
}

}  // namespace homework
