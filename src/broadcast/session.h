// One screen broadcast from its start to its stop: its own socket and destination addresses,
// its own run flag, the pacing of its video datagrams, its counters and its three sending
// threads (video, mouse, heartbeat). A thread of one broadcast holds that broadcast alone, so
// it can never send on a later broadcast's socket or stop it.
//
// Every frame, cursor and heartbeat datagram leaves through _sb_send: once to each address,
// video datagrams (data, frame head, frame tail) paced in bursts, every datagram on the wire
// counted in the shared records and the window meter, and the rate report let run. The
// window-mode hint and the stops go straight to the socket, neither paced nor counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broadcast/clock.h"
#include "broadcast/sb_log.h"
#include "broadcast/sb_state.h"
#include "broadcast/transport.h"
#include "shell/constants.h"

namespace broadcast {

struct SessionDeps {
  shell::Constants* constants = nullptr;  // the tunables (shell::constants() in the console)
  SbState* state = nullptr;               // the shared records (sb_state())
  std::shared_ptr<BroadcastLog> log;
  std::shared_ptr<Clock> clock;
  int port = 8900;                        // SCREEN_BROADCAST_PORT
  std::function<void(const std::string&)> console;  // the console print (may be empty)
};

// The picture size that cursor positions are scaled to, and the factor from screen pixels.
struct ScaledSize {
  int width = 0, height = 0;
  double scale = 1.0;
};

// Made with std::make_shared: every thread keeps a share of its broadcast.
class BroadcastSession : public std::enable_shared_from_this<BroadcastSession> {
 public:
  enum class Worker { Video, Mouse, Heartbeat };

  BroadcastSession(SessionDeps deps, std::unique_ptr<DatagramTransport> socket, std::vector<std::string> addrs,
                   bool half, std::shared_ptr<std::atomic<std::uint32_t>> frame_counter);
  ~BroadcastSession();
  BroadcastSession(const BroadcastSession&) = delete;
  BroadcastSession& operator=(const BroadcastSession&) = delete;

  shell::Constants& c() { return *deps_.constants; }
  SbState& state() { return *deps_.state; }
  Clock& clock() { return *deps_.clock; }
  void log(const std::string& msg) { deps_.log->write(msg); }
  void console(const std::string& line);
  int port() const { return deps_.port; }

  // _sb_running: cleared by stop(); sleeps on it end at once.
  StopSignal& run_flag() { return run_; }
  bool running() const { return run_.running(); }
  bool half() const { return half_; }
  const std::vector<std::string>& _sb_broadcast_addrs() const { return addrs_; }

  // ---- sending ----
  // True when at least one address took the datagram; false without a socket, once the
  // broadcast is stopping, or when every send failed (each failure counted).
  bool _sb_send(std::string_view packet);
  // The pacing step before a video datagram: every _sb_pace_chunk-th waits _sb_pace_wait.
  void _sb_throttle();
  // `rounds` times: the datagram once to every address (failures ignored), then `pause` s.
  void send_direct_rounds(std::string_view packet, int rounds, double pause);
  // The window-mode hint (a stop with total 2 full screen, 1 half screen), three rounds.
  void _sb_send_mode_hint(double pause = 0.03);
  bool has_socket() const;

  // ---- the broadcast's attributes ----
  std::atomic<std::uint32_t>& frame_counter() { return *frame_counter_; }  // _sb_frame_id
  std::atomic<std::int64_t> _sb_stat_frames{0}, _sb_stat_bytes{0}, _sb_skip_count{0};
  // Pacing of video datagrams; only the video thread writes them once the threads run.
  std::int64_t _sb_pace_chunk = 0, _sb_pace_cnt = 0;
  double _sb_pace_wait = 0.0;
  // _sb_scaled_size: set by the video loop once it knows the screen; none after the stop.
  std::optional<ScaledSize> scaled_size() const;
  void set_scaled_size(std::optional<ScaledSize> s);

  // ---- threads ----
  // Starts one sending thread; its start, end and failure go to the log.
  void start_worker(Worker which, std::function<void()> body);
  // Clears the run flag, waits up to `join_limit` s for the threads (one that does not end in
  // time is let go: it can no longer send), sends the end stop three times with `stop_pause`
  // after each round, and closes the socket. Once only; later calls do nothing.
  void stop(double join_limit = 1.0, double stop_pause = 0.05);
  // "无" (never started), "True" (still running) or "False".
  std::string alive_text(Worker which) const;

 private:
  struct WorkerSlot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    bool started = false;
  };
  void close_socket();
  WorkerSlot& slot(Worker w) { return workers_[static_cast<int>(w)]; }
  const WorkerSlot& slot(Worker w) const { return workers_[static_cast<int>(w)]; }

  SessionDeps deps_;
  mutable std::shared_mutex sock_mu_;
  std::unique_ptr<DatagramTransport> sock_;
  const std::vector<std::string> addrs_;
  const bool half_;
  std::shared_ptr<std::atomic<std::uint32_t>> frame_counter_;
  StopSignal run_;
  mutable std::mutex scaled_mu_;
  std::optional<ScaledSize> scaled_;
  std::mutex workers_mu_;  // the join waits
  std::condition_variable workers_cv_;
  WorkerSlot workers_[3];
  std::atomic<bool> stopped_{false};
};

}  // namespace broadcast
