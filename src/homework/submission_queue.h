// The homework submission queue: every "SUBMIT_HOMEWORK" connection of the status server is
// parked here and told its place ("WAIT:n\n"); one worker thread takes the submissions in
// arrival order, strictly one at a time, says "GO\n", runs the upload on the connection and
// closes it. Each time a submission starts, the ones still waiting are told their new places.
// The worker sleeps until a submission is parked or the queue stops.
//
// The queue is bounded: one waiting submission per student machine (a new one from the same
// address takes the place of the older, which is closed), and a total that holds a whole class;
// a connection over the total is closed without a word.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "homework/queue_turn.h"
#include "net/socket.h"

namespace homework {

class SubmissionQueue {
 public:
  struct Options {
    std::size_t max_waiting = 200;
    double message_timeout_s = 5;  // a queue message that cannot be written within this fails
  };
  // Runs one submission on its connection (the connection is left open; the queue closes it).
  using Handler = std::function<void(net::Socket& conn, const std::string& initial_buffer_utf8)>;

  SubmissionQueue(Options options, Handler handler);
  // Stops the worker (a running upload is cut off) and closes every waiting connection.
  ~SubmissionQueue();
  SubmissionQueue(const SubmissionQueue&) = delete;
  SubmissionQueue& operator=(const SubmissionQueue&) = delete;

  // Starts the worker thread once; later calls do nothing.
  void _start_homework_worker();
  // Parks a submission and sends its first place (the status server's thread).
  void _enqueue_homework_submit(net::Socket conn, std::string initial_buffer_utf8 = "");

  // Stops the worker and closes what waits; submissions handed on afterwards are closed at once.
  void stop();

  std::size_t waiting();
  bool processing();
  // The submission being received learns here whether others wait behind it.
  const QueueTurn& turn() const { return turn_; }
  bool worker_started() const { return homework_worker_started; }

 private:
  struct Entry;
  void _notify_homework_waiters();
  void _homework_worker_loop();
  // Writes one queue message whole (never interleaved with another on the same connection).
  static net::IoError send_message(Entry& e, const std::string& text, double timeout_s);

  Options options_;
  Handler handler_;
  std::mutex homework_queue_lock;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Entry>> homework_waiting;
  bool homework_worker_started = false;
  bool stopping_ = false;
  std::shared_ptr<Entry> current_;  // the submission being received; none while the queue is idle
  QueueTurn turn_;                  // follows homework_waiting's length
  std::thread worker_;
};

}  // namespace homework
