#include "tk/windows.h"

#include "tk/tk.h"

namespace tk {

void grab_when_viewable(Interp& tcl, const std::string& win, int tries_left) {
  if (!tcl.exists(win)) return;
  std::string viewable;
  if (tcl.try_call({"winfo", "viewable", win}, &viewable) && viewable == "1" && tcl.try_call({"grab", "set", win}))
    return;
  if (tries_left > 0) tcl.after(20, [&tcl, win, tries_left] { grab_when_viewable(tcl, win, tries_left - 1); });
}

int widget_size(Interp& tcl, const char* what, const std::string& widget, int fallback) {
  try {
    int v = std::stoi(tcl("winfo", what, widget));
    return v > 1 ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

}  // namespace tk
