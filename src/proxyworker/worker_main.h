// Entry of the proxy worker run mode ("--proxy-worker").
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace proxyworker {

// Thrown by the worker to end the process with a code of its own choosing (invalid options).
struct ExitRequest {
  int code;
};

// Sets the worker engine up; throws std::exception with the reason when it cannot be set up.
void setup_engine();

// Runs the worker with the command line minus the program path and the switch. Returns the
// process exit code.
int main(const std::vector<std::string>& args);

}  // namespace proxyworker
