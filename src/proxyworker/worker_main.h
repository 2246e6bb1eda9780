// The proxy worker run mode ("--proxy-worker"): one TeacherProxyServer for the whole class,
// a one-line handshake on standard output, a status file every interval, log lines on
// standard error, and an orderly end when standard input closes.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace proxyworker {

inline constexpr const char* WORKER_BUILD = "2026-10-13-B29";

// Thrown by the worker to end the process with a code of its own choosing (invalid options).
struct ExitRequest {
  int code;
};

struct WorkerOptions {
  std::int64_t port = 808;
  std::string bind = "0.0.0.0";
  std::string status_file;
  double status_interval = 1.0;
  double idle_exit = 0;
  std::int64_t max_conn = 0;
  // --allow-ip, repeatable, each a comma-separated list: when any is given, only these client
  // addresses are served.
  std::vector<std::string> allow_ips;
  std::string rules_file;
};

// Parses the worker's command line. A rejected command line writes the usage and the reason to
// standard error and throws ExitRequest{2}; "-h"/"--help" writes the help and throws
// ExitRequest{0}.
WorkerOptions parse_worker_options(const std::vector<std::string>& args);

// One line "[proxy-worker] <message>" on standard error, written whole.
void _worker_log(const std::string& message);

// Sets the worker engine up; throws std::exception with the reason when it cannot be set up.
void setup_engine();

// Runs the worker with the command line minus the program path and the switch. Returns the
// process exit code.
int main(const std::vector<std::string>& args);

}  // namespace proxyworker
