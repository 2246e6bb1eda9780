// The control ball's whole-class commands on the student command port, without any window:
// "exit_student" and the restart to every roster address, and "shutdown_computer" in rounds to
// the machines that reported connected, until each acknowledges. Machines are contacted one
// after another, one connection each, and every attempt writes a console line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace broadcast {

class StopSignal;

inline constexpr const char* kExitStudentCommand = "exit_student";
inline constexpr const char* kShutdownCommand = "shutdown_computer";
// What a student machine's reply holds when it will shut down.
inline constexpr const char* kShutdownAck = "收到关机指令";
// {"command": "exit_student", "restart": true, "restart_delay": 5}
std::string restart_student_command();

// Each address once, trimmed, empty ones left out, in the order of first occurrence.
std::vector<std::string> distinct_addresses(const std::vector<std::string>& ips);

struct ClassCommandTimings {
  double exit_connect_s = 0.2;     // connect and send of "exit_student"
  double restart_connect_s = 0.5;  // connect and send of the restart
  double reply_s = 2.0;            // the one reply read of exit and restart
  double shutdown_s = 2.0;         // connect, send and reply of the shutdown, each
  int shutdown_rounds = 3;
  double round_pause_s = 3.0;      // after a shutdown round that leaves machines to try again
};

struct ClassCommandResult {
  std::vector<std::string> targets;  // each once, in order
  // Exit and restart: the machines that could not be reached (connect or send failed).
  // Shutdown: those that had not acknowledged after the last round.
  std::vector<std::string> missed;
  bool cancelled = false;  // the owner went away before the end
  std::size_t reached() const { return targets.size() - missed.size(); }
};

// _send_exit_student_command: each machine once. A machine counts as reached when the
// connection and the send succeeded; its reply (one read) only changes the console line.
// `stop` (may be null) ends the run between two machines.
ClassCommandResult send_exit_student_command(const std::vector<std::string>& ips, int port,
                                             const ClassCommandTimings& t, StopSignal* stop = nullptr);
// _send_restart_student_command: the same with the restart JSON.
ClassCommandResult send_restart_student_command(const std::vector<std::string>& ips, int port,
                                                const ClassCommandTimings& t, StopSignal* stop = nullptr);
// _send_shutdown_student_command: up to `shutdown_rounds` rounds over the machines that have
// not acknowledged yet, with a pause between rounds; `on_ack` runs for each machine that
// acknowledged (it takes the address off the shutdown list).
ClassCommandResult send_shutdown_student_command(const std::vector<std::string>& ips, int port,
                                                 const ClassCommandTimings& t,
                                                 const std::function<void(const std::string&)>& on_ack,
                                                 StopSignal* stop = nullptr);

// The texts of the result boxes shown when a run has ended.
std::string exit_result_text(const ClassCommandResult& r);
std::string restart_result_text(const ClassCommandResult& r);
std::string shutdown_result_text(const ClassCommandResult& r, int rounds);

}  // namespace broadcast
