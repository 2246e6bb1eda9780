// The program's entry: the run-mode choice, the proxy worker mode and the console start-up.
#pragma once

#include <string>
#include <vector>

namespace shell {

inline constexpr const char* MUTEX_NAME = "Global\\tavrel_single_instance_mutex";
inline constexpr const char* WORKER_SWITCH = "--proxy-worker";

// True when some element of the command line (the program path included) is exactly the switch.
bool is_worker_mode(const std::vector<std::string>& argv);
// The worker's arguments: the command line without the program path and every switch.
std::vector<std::string> worker_arguments(const std::vector<std::string>& argv);

// Runs the worker mode to its end and returns the exit code.
int run_worker_mode(const std::vector<std::string>& argv);
// Runs the console to its end and returns the exit code (the process usually ends earlier,
// from the application's own exit routine).
int run_console_mode(const std::vector<std::string>& argv);

// The title the console window would carry.
std::string console_title(bool show_console, const std::string& host);

int run(int argc, char** argv);

}  // namespace shell
