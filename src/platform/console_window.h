// The console window of the Windows build has no counterpart on an X11 desktop: a program
// started from a terminal keeps that terminal, one started from the desktop has none. This
// layer keeps the title and reports that there is no console window to show or hide.
#pragma once

#include <string>

namespace platform {

class ConsoleWindow {
 public:
  void set_title(const std::string& title) { title_ = title; }
  const std::string& title() const { return title_; }
  // The window handle: always 0, "no console".
  long handle() const { return 0; }
  void show() {}
  void hide() {}
  void make_topmost() {}

 private:
  std::string title_;
};

}  // namespace platform
