#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Top-level X windows whose name (_NET_WM_NAME, else WM_NAME) equals `name`.
// `display` is an X display name such as ":5"; empty means $DISPLAY.
std::vector<unsigned long> x11_windows_named(const std::string& name, const std::string& display = "");
// The window's size and its position on the screen; false when it cannot be read.
bool x11_window_geometry(unsigned long window, int& x, int& y, int& w, int& h, const std::string& display = "");
// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool x11_request_close(unsigned long window, const std::string& display = "");

}  // namespace testsupport
