// Showing things to the user outside the program's own windows.
#pragma once

#include <string>

namespace platform {

// Opens a folder in the desktop's file manager (xdg-open, started without a shell, not waited
// for). False, with the reason, when the opener cannot be started.
bool open_in_file_manager(const std::string& path, std::string* why = nullptr);

}  // namespace platform
