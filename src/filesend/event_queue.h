// A first-in-first-out queue that many threads fill and one thread (the UI's pump) drains
// without ever waiting.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace filesend {

template <class T>
class EventQueue {
 public:
  void put(T item) {
    std::lock_guard<std::mutex> lk(mu_);
    items_.push_back(std::move(item));
  }
  std::optional<T> get_nowait() {
    std::lock_guard<std::mutex> lk(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
};

}  // namespace filesend
