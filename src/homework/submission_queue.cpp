#include "homework/submission_queue.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "shell/print.h"

namespace homework {

struct SubmissionQueue::Entry {
  net::Socket sock;
  std::string initial;
  std::string ip;
  std::mutex write_mu;  // one queue message at a time on this connection
};

namespace {

// Ends a connection so that the last reply is not destroyed by a reset: our side is closed
// first, then what the student still sends is read away for a moment.
void finish_connection(net::Socket& s) {
  if (!s.valid()) return;
  s.shutdown_write();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::string chunk;
  while (std::chrono::steady_clock::now() < end) {
    net::IoError e = s.recv_some(chunk, 65536, 0.2);
    if (e.status == net::Status::Timeout) continue;
    if (e || chunk.empty()) break;
  }
  s.close();
}

}  // namespace

SubmissionQueue::SubmissionQueue(Options options, Handler handler)
    : options_(options), handler_(std::move(handler)) {}

SubmissionQueue::~SubmissionQueue() { stop(); }

void SubmissionQueue::stop() {
  std::deque<std::shared_ptr<Entry>> waiting;
  {
    std::lock_guard<std::mutex> lk(homework_queue_lock);
    stopping_ = true;
    waiting.swap(homework_waiting);
    turn_.set_waiting(0);
    if (current_) current_->sock.shutdown_both();  // wakes the upload's read or write
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (auto& e : waiting) {
    std::lock_guard<std::mutex> w(e->write_mu);
    e->sock.shutdown_both();
  }
}

std::size_t SubmissionQueue::waiting() {
  std::lock_guard<std::mutex> lk(homework_queue_lock);
  return homework_waiting.size();
}

bool SubmissionQueue::processing() {
  std::lock_guard<std::mutex> lk(homework_queue_lock);
  return current_ != nullptr;
}

net::IoError SubmissionQueue::send_message(Entry& e, const std::string& text, double timeout_s) {
  std::lock_guard<std::mutex> w(e.write_mu);
  return e.sock.send_all(text, timeout_s);
}

void SubmissionQueue::_start_homework_worker() {
  if (homework_worker_started) return;
  homework_worker_started = true;
  worker_ = std::thread([this] { _homework_worker_loop(); });
  shell::print("[教师端调试] 作业提交队列工作线程已启动");
}

void SubmissionQueue::_enqueue_homework_submit(net::Socket conn, std::string initial_buffer_utf8) {
  auto entry = std::make_shared<Entry>();
  entry->sock = std::move(conn);
  entry->initial = std::move(initial_buffer_utf8);
  entry->ip = entry->sock.peer_ip();
  // The first place is written before the worker can say "GO": the worker takes the entry's
  // write lock for its "GO", and this thread holds it until the place is out.
  std::unique_lock<std::mutex> first(entry->write_mu);
  std::shared_ptr<Entry> replaced;
  std::size_t place = 0;
  {
    std::lock_guard<std::mutex> lk(homework_queue_lock);
    if (stopping_) return;
    auto same = std::find_if(homework_waiting.begin(), homework_waiting.end(),
                             [&](const std::shared_ptr<Entry>& e) { return e->ip == entry->ip; });
    if (same != homework_waiting.end()) {
      // The machine asks again: the new connection takes the old one's place.
      replaced = *same;
      *same = entry;
      place = static_cast<std::size_t>(same - homework_waiting.begin());
    } else if (homework_waiting.size() >= options_.max_waiting) {
      shell::print("[教师端调试] 作业提交队列已满，拒绝 " + entry->ip);
      return;  // closed without a word
    } else {
      place = homework_waiting.size();
      homework_waiting.push_back(entry);
    }
    turn_.set_waiting(homework_waiting.size());
    if (current_) ++place;
  }
  if (replaced) {
    std::lock_guard<std::mutex> w(replaced->write_mu);
    replaced->sock.shutdown_both();
  }
  cv_.notify_all();
  net::IoError e = entry->sock.send_all("WAIT:" + std::to_string(place) + "\n", options_.message_timeout_s);
  first.unlock();
  if (e) {
    shell::print("[教师端调试] 发送排队信息失败: " + e.message);
    {
      std::lock_guard<std::mutex> lk(homework_queue_lock);
      std::erase_if(homework_waiting, [&](const std::shared_ptr<Entry>& x) { return x == entry; });
      turn_.set_waiting(homework_waiting.size());
    }
    std::lock_guard<std::mutex> w(entry->write_mu);
    entry->sock.shutdown_both();
  }
}

void SubmissionQueue::_notify_homework_waiters() {
  std::vector<std::shared_ptr<Entry>> copy;
  bool busy;
  {
    std::lock_guard<std::mutex> lk(homework_queue_lock);
    busy = current_ != nullptr;
    copy.assign(homework_waiting.begin(), homework_waiting.end());
  }
  for (std::size_t i = 0; i < copy.size(); ++i)
    send_message(*copy[i], "WAIT:" + std::to_string(i + (busy ? 1 : 0)) + "\n", options_.message_timeout_s);
}

void SubmissionQueue::_homework_worker_loop() {
  while (true) {
    std::shared_ptr<Entry> entry;
    {
      std::unique_lock<std::mutex> lk(homework_queue_lock);
      cv_.wait(lk, [&] { return stopping_ || !homework_waiting.empty(); });
      if (stopping_) return;
      entry = homework_waiting.front();
      homework_waiting.pop_front();
      turn_.set_waiting(homework_waiting.size());
      turn_.clear_wake();  // an arrival before this turn is no news to it
      current_ = entry;
    }
    try {
      _notify_homework_waiters();
      net::IoError e = send_message(*entry, "GO\n", options_.message_timeout_s);
      if (e) throw std::runtime_error("发送GO失败: " + e.message);
      handler_(entry->sock, entry->initial);
    } catch (const std::exception& ex) {
      shell::print(std::string("[教师端调试] 作业队列处理异常: ") + ex.what());
    } catch (...) {
      shell::print("[教师端调试] 作业队列处理异常: unknown");
    }
    {
      std::lock_guard<std::mutex> lk(homework_queue_lock);
      current_.reset();
    }
    std::lock_guard<std::mutex> w(entry->write_mu);
    finish_connection(entry->sock);
  }
}

}  // namespace homework
