// X connections of our own, beside Tk's.
//
// Xlib is built thread-safe here (each call locks its display), but some process-wide state
// is not guarded. libXext's generic-event record is made on first use and freed when the last
// display that used it closes, with nothing stopping a second thread from doing the same at
// that moment; Xlib loads its table of error texts into a global on first use. Two threads at
// either at once can corrupt the heap. So every connection of ours (and Tk's, when its
// interpreter is made) is opened and closed under one lock, and the first use of an extension
// on it and the text of an X error are taken under it too.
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

// Held while a connection is opened or closed, around the first use of an extension and while
// an error is put into words.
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

 private:
  Display* display_ = nullptr;
};

// The first X error noted on `display` (an XConnection's) since the last call, as text; empty
// when there was none. Errors come back asynchronously: XSync first to collect a request's.
std::string take_x_error(Display* display);

}  // namespace platform
