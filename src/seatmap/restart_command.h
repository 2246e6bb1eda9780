// The restart message of the student command port: the student program exits and starts
// again five seconds later. One JSON object per TCP connection, one write, no line end.
#pragma once

#include <optional>
#include <string>

#include "net/socket.h"

namespace seatmap {

// {"command": "exit_student", "restart": true, "restart_delay": 5}
std::string restart_message();

// Why a connect or send to a student machine failed: "连接超时", "连接被拒绝", or the
// system's text.
std::string failure_reason(const net::IoError& err);

// Sends the restart message to one student machine on `port` (0.5 s to connect and send, then
// up to 2 s for a reply) and writes the result line past the console filter. Returns the
// failure's reason, or nothing when the message went out (with or without a reply).
std::optional<std::string> send_restart_message(const std::string& ip, int port);

}  // namespace seatmap
