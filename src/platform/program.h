// Where the program lives, and how it ends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Absolute path of the running executable (/proc/self/exe), or empty when it cannot be read.
std::filesystem::path executable_path();
// The folder that holds the executable: its config, ico and img folders lie in it.
std::filesystem::path program_folder();

// Ends the process at once with `code`, after flushing the standard streams. Nothing else runs
// first: no destructor, no atexit handler, no thread is joined. Tests replace the ending with
// a hook that records the code; only then does the call return.
void exit_process(int code);
using ExitHook = std::function<void(int)>;
// Installs `hook` to run in place of the real exit (an empty hook restores the real exit).
void set_exit_hook(ExitHook hook);

// The machine's host name, or empty.
std::string host_name();

// The program's absolute path found in $PATH, or nothing.
std::optional<std::string> find_program(const std::string& name);

}  // namespace platform
