// Commands to student machines: the open-window delivery on the student command port with its
// rounds and parallel attempts, the close-window and restart texts on the control port, the
// connectivity probe, and the one-command-per-connection send the chat uses.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/socket.h"

namespace studentlink {

// Lets the console's end cut work with student machines short, from any thread: pauses end
// at once, and the connections in use are shut, so that their waits end now.
class StopSignal {
 public:
  // Sleeps `seconds`; false (at once) when stopped.
  bool pause(double seconds);
  bool stopped();
  void stop();

  // Marks a connection as in use until it goes out of scope (declare it after the socket);
  // one in use when the stop comes is shut, one taken into use afterwards at once.
  class InUse {
   public:
    InUse(StopSignal* signal, net::Socket& s);
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    StopSignal* signal_;
    int fd_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::set<int> in_use_;
};

// The open-window command: "open_window", or its JSON form for a seat without a student name.
std::string open_window_command(bool is_temp_sign_in);

struct DeliveryTimings {
  double connect_timeout_s = 1.5;   // connecting and sending
  double response_timeout_s = 2.5; // the reply after the command was sent
  int attempts_per_round = 2;
  int rounds = 2;
  double round_gap_s = 2.0;
  double attempt_gap_s = 0.2;
  int max_workers = 16;
  // The console's values.
  static DeliveryTimings from_constants();
};

struct AttemptOutcome {
  bool delivered = false;
  std::string reason;
};

// One attempt: connect, send the command, read one reply of at most 1024 bytes. A `stop` that
// comes meanwhile ends it as failed.
AttemptOutcome try_command_once(const std::string& ip, int port, const std::string& command, const DeliveryTimings& t,
                                StopSignal* stop = nullptr);

struct DeliveryResult {
  std::vector<std::string> targets;   // distinct, trimmed, non-empty, in order
  std::vector<std::string> pending;   // not delivered after the last round, in target order
  std::map<std::string, std::string> reasons;  // address -> reason of its latest failed round
  int delivered = 0;
};

// The whole delivery with its console lines: rounds of parallel attempts until every target
// answered or the rounds are spent. Returns with no targets at once. Once `stop` is given,
// no attempt starts and the ones in flight end.
DeliveryResult deliver_open_window(const std::vector<std::string>& ip_list, bool is_temp_sign_in, int port,
                                   const DeliveryTimings& t, StopSignal* stop = nullptr);

// The text of the summary box "签到命令下发结果".
std::string delivery_summary(const DeliveryResult& r);

// Sends one text on a fresh connection (connect and send bounded by `timeout_s`), reads
// nothing and closes. An empty result means it was sent.
net::IoError send_one_command(const std::string& ip, int port, const std::string& payload, double timeout_s);

// Whether a reply to "CHECK_STATUS" means the student program is there.
bool probe_reply_connected(const std::string& reply);
// The probe itself: "CHECK_STATUS" to the student machine, one reply read. Any failure counts
// as not connected.
bool probe_student(const std::string& ip, int port, double connect_timeout_s, double reply_timeout_s);

}  // namespace studentlink
