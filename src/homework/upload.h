// One homework upload on the status server's connection, after the queue's "GO": the upload
// header, then a single file or a folder tree item by item, each answered with the teacher's
// short text replies ("READY", "DIR_CREATED", "FILE_RECEIVED", "SUCCESS", "ERROR…").
//
// Every file is received into a temporary sibling and takes its name only when all its bytes
// have come, so a failed or short upload never destroys an earlier good submission. Names
// the student sends never leave the storage folder (stored_names.h, upload_wire.h), and a file
// sent under its own name never replaces another machine's (sender_index.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "homework/queue_turn.h"
#include "homework/settings.h"
#include "net/socket.h"

namespace homework {

// A submission that moves less than this many bytes (both ways together) in any window of
// this length is ended as timed out, so that a machine that trickles cannot hold the queue.
inline constexpr std::chrono::seconds kUploadPaceWindow{60};
inline constexpr std::int64_t kUploadPaceMinBytes = 16 * 1024;

// While another submission waits, the one being received may hold the queue this long after
// its "GO", plus its declared size at this rate (a folder: the sizes its items declared so
// far), and must have sent its upload header within the last of these after "GO". With nobody
// waiting, only the pace and the limit of each read or write hold it.
inline constexpr std::chrono::seconds kQueueHoldBase{60};
inline constexpr double kQueueHoldBytesPerSecond = 1024.0 * 1024.0;
inline constexpr std::chrono::seconds kHeaderAfterGo{10};

// While another submission waits, the one being received must also keep its data coming: from
// this long after its "GO", every window of this length must hold at least this many bytes
// received from the student machine, or its turn ends. The declared size is the student's own
// number; what arrives is not (a classroom network moves this amount in well under a second).
inline constexpr std::chrono::seconds kQueueHoldFlowWindow{30};
inline constexpr std::int64_t kQueueHoldFlowMinBytes = 1024 * 1024;

// Keeps the pace of one submission (or of what it receives): after every transfer, the moment
// by which the next bytes must have moved. With no further bytes, the window ending at that
// moment holds fewer than the minimum.
class UploadPace {
 public:
  using Clock = std::chrono::steady_clock;
  UploadPace(Clock::duration window, std::int64_t min_bytes, Clock::time_point start);

  // `n` bytes moved at `now`.
  void moved(std::int64_t n, Clock::time_point now);
  Clock::time_point deadline() const;

 private:
  struct Mark {
    Clock::time_point at;
    std::int64_t total;  // bytes moved up to and including this transfer
  };
  Clock::duration window_;
  std::int64_t min_;
  std::int64_t total_ = 0;
  // Transfers within the last `min_` bytes, oldest first (the start counts as one of none).
  std::deque<Mark> recent_;
};

// What an upload needs of the console.
struct UploadHooks {
  // The settings, read afresh for each submission.
  std::function<std::optional<HomeworkSettingsRecord>()> settings;
  // The roster's reply for an address (class|name|seat|address, or "未找到匹配信息").
  std::function<std::string(const std::string& ip)> student_info_by_ip;
  // The seat id of the roster row that holds an address.
  std::function<std::optional<std::string>(const std::string& ip)> seat_by_ip;
  // Shows "作业已提交" on the seat (posted to the UI thread; never waited for).
  std::function<void(const std::string& seat_number)> mark_submitted;
  // Queues the voice announcement of a stored submission (never waited for).
  std::function<void(const std::string& student_name)> announce;
  // "%Y-%m-%d-%H%M" of now.
  std::function<std::string()> time_stamp;
  // The longest any one read or write waits.
  double io_timeout_s = 30;
  // The slowest pace a submission may keep (see kUploadPaceWindow).
  std::chrono::duration<double> pace_window = kUploadPaceWindow;
  std::int64_t pace_min_bytes = kUploadPaceMinBytes;
  // How long a submission may hold the queue while others wait (see kQueueHoldBase).
  std::chrono::duration<double> hold_base = kQueueHoldBase;
  double hold_bytes_per_s = kQueueHoldBytesPerSecond;
  std::chrono::duration<double> header_after_go = kHeaderAfterGo;
  std::chrono::duration<double> hold_flow_window = kQueueHoldFlowWindow;
  std::int64_t hold_flow_min_bytes = kQueueHoldFlowMinBytes;
  // The queue's view of this turn; nothing: no one is ever held up by it.
  const QueueTurn* turn = nullptr;
  // Each file is flushed to disk before it takes its name.
  bool sync_files = true;
};

// Runs one submission to its end. Its failures are answered on the connection and logged; it
// throws only when the reply "ERROR:处理作业提交时发生错误" itself cannot be written. The
// connection stays open (the queue closes it).
void handle_homework_submit(net::Socket& conn, const std::string& initial_buffer_utf8, const UploadHooks& hooks);

}  // namespace homework
