#include "support/private_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

PrivateDisplay::PrivateDisplay(bool window_manager, const std::string& screen) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // Xvfb writes the display number it chose to the descriptor given with -displayfd; the pipe's
  // write end is passed as descriptor 3 through a tiny shell step.
  ProcOptions o;
  o.close_stdin = true;
  std::string cmd = "exec Xvfb -displayfd " + std::to_string(fds[1]) + " -screen 0 " + screen + " -nolisten tcp -noreset";
  ::fcntl(fds[1], F_SETFD, 0);  // inherited by the child
  xvfb_ = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", cmd}, o);
  ::close(fds[1]);
  std::string num;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  ::close(fds[0]);
  if (num.empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + num;
  // An X server ended with SIGTERM removes its socket and lock file; SIGKILL, the last resort,
  // leaves both in the machine's X socket folder.
  leftover_ = std::make_unique<CleanupOnDeath>(
      "kill -TERM \"$1\"; i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 30 ]; do sleep 0.1; i=$((i + 1)); done; "
      "kill -KILL \"$1\" 2>/dev/null",
      std::vector<std::string>{std::to_string(xvfb_->pid())});
  if (window_manager) {
    ProcOptions w;
    w.env["DISPLAY"] = name_;
    wm_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/openbox"}, w);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

PrivateDisplay::~PrivateDisplay() {
  if (wm_) wm_->stop(3);
  xvfb_->stop(3);
  wm_.reset();
  xvfb_.reset();
  leftover_.reset();
}

}  // namespace testsupport
