// X connections of our own, beside Tk's.
//
// Xlib itself is thread-safe here, but libXext keeps its extension records per process and
// not fully guarded: the generic-event extension's record is made on first use and freed
// when the last display that used it closes, with nothing stopping a second thread from
// doing the same at that moment. Two threads opening or closing connections at once can
// therefore corrupt the heap. Every connection of ours (and Tk's, when its interpreter is
// made) comes and goes under one lock, and so does the first use of an extension on it.
//
// The X error handler is one per process too. Ours is installed once: it notes the errors
// of our own connections, for their owner to take, and passes every other connection's
// errors to the handler that was there before (Tk's, once Tk runs), which Xlib's default
// would otherwise turn into an exit of the whole program.
#pragma once

#include <mutex>
#include <string>

typedef struct _XDisplay Display;

namespace platform {

// Held while a connection is opened or closed, and around the first use of an extension.
std::unique_lock<std::mutex> x_setup_lock();

class XConnection {
 public:
  // Opens `name` (empty: $DISPLAY). Check with `operator bool`: a display that cannot be
  // opened leaves a connection without one.
  explicit XConnection(const std::string& name = "");
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }

  // The first X error noted on this connection since the last call, as text; empty when
  // there was none. Errors come back asynchronously: XSync first to collect a request's.
  std::string take_error();

 private:
  Display* display_ = nullptr;
};

// The same for the connection `display` of an XConnection.
std::string take_x_error(Display* display);

}  // namespace platform
