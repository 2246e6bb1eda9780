#include "platform/x_connection.h"

#include <X11/Xlib.h>

#include <map>

namespace platform {

namespace {

struct XErrorNote {
  bool set = false;
  int error_code = 0, request_code = 0, minor_code = 0;
};

std::mutex g_setup_mu;
std::mutex g_error_mu;
std::map<Display*, XErrorNote> g_error_notes;
XErrorHandler g_previous_handler = nullptr;
std::once_flag g_handler_once;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard<std::mutex> lock(g_error_mu);
    auto it = g_error_notes.find(display);
    if (it != g_error_notes.end()) {
      if (!it->second.set) it->second = {true, event->error_code, event->request_code, event->minor_code};
      return 0;
    }
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// A broken connection: what it was doing fails, the process goes on.
void on_io_error_exit(Display*, void*) {}

}  // namespace

std::unique_lock<std::mutex> x_setup_lock() { return std::unique_lock<std::mutex>(g_setup_mu); }

XConnection::XConnection(const std::string& name) {
  std::call_once(g_handler_once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
  auto lock = x_setup_lock();
  display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display_) return;
  XSetIOErrorExitHandler(display_, on_io_error_exit, nullptr);
  std::lock_guard<std::mutex> notes(g_error_mu);
  g_error_notes[display_] = {};
}

XConnection::~XConnection() {
  if (!display_) return;
  // The note goes before the lock does: a connection opened next may get the same address.
  auto lock = x_setup_lock();
  XCloseDisplay(display_);
  std::lock_guard<std::mutex> notes(g_error_mu);
  g_error_notes.erase(display_);
}

std::string take_x_error(Display* display) {
  XErrorNote note;
  {
    std::lock_guard<std::mutex> lock(g_error_mu);
    auto it = g_error_notes.find(display);
    if (it == g_error_notes.end() || !it->second.set) return {};
    note = it->second;
    it->second = {};
  }
  char text[256] = {};
  {
    // Xlib loads its table of error texts on first use, into a global without a lock.
    auto lock = x_setup_lock();
    XGetErrorText(display, note.error_code, text, sizeof text);
  }
  return std::string(text) + " (X error " + std::to_string(note.error_code) + ", request " +
         std::to_string(note.request_code) + "." + std::to_string(note.minor_code) + ")";
}

}  // namespace platform
