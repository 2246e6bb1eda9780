// Starting and stopping screen broadcasts, without any window: the broadcast socket and its
// destinations, the window-mode hint, the three sending threads, the stop (threads joined,
// then the end stop three times, then the socket closed), the start and stop lines of the log
// and the frame counter that runs on across the broadcasts of one run.
//
// Start and stop run on the owner's thread (the UI thread in the console). The video thread
// asks for a stop through `request_stop`, which must hand the request to that thread; the
// request names its broadcast, so a late request of an earlier broadcast stops nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/session.h"
#include "broadcast/workers.h"

namespace broadcast {

struct BroadcasterDeps {
  SessionDeps session;
  std::function<std::unique_ptr<DatagramTransport>()> make_socket;  // _build_broadcast_socket
  std::function<std::string()> teacher_ip;                          // get_local_ip
  std::function<bool()> bcast_all;                                  // SB_BCAST_ALL, read at every start
  FrameSourceFactory frames;
  PointerSourceFactory pointer;
  std::function<void(std::weak_ptr<BroadcastSession>)> request_stop;
  double hint_pause = 0.03;  // after each round of the window-mode hint
  double stop_pause = 0.05;  // after each round of the end stop
  double join_limit = 1.0;   // how long a stop waits for the sending threads
};

class Broadcaster {
 public:
  enum class Outcome { Started, AlreadyRunning, NoTargets, SocketFailed, Failed };
  struct StartResult {
    Outcome outcome = Outcome::Failed;
    std::string error;  // the socket's or the start's failure
    bool ok() const { return outcome == Outcome::Started || outcome == Outcome::AlreadyRunning; }
  };

  explicit Broadcaster(BroadcasterDeps deps);
  ~Broadcaster();  // stops a running broadcast
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  BroadcasterDeps& deps() { return deps_; }

  // start_fullscreen_broadcast without its dialogs. A start that fails after the socket was
  // made is rolled back: threads stopped, the end stop sent, the socket closed.
  StartResult start(const std::vector<std::string>& target_ips, bool half);
  // stop_fullscreen_broadcast without the button: nothing is sent while idle, and the stop
  // line is logged either way.
  void stop();

  bool broadcasting() const { return static_cast<bool>(current_); }
  // "full", "half" or nothing.
  std::optional<std::string> mode() const;
  std::shared_ptr<BroadcastSession> current() const { return current_; }
  // The broadcast that ran last (the running one, else the one stopped last).
  std::shared_ptr<BroadcastSession> last() const { return current_ ? current_ : last_; }
  // _sb_frame_id: nothing before the first start of the run.
  std::optional<std::uint32_t> frame_id() const;

 private:
  BroadcasterDeps deps_;
  std::shared_ptr<BroadcastSession> current_, last_;
  std::shared_ptr<std::atomic<std::uint32_t>> frame_counter_;
};

}  // namespace broadcast
