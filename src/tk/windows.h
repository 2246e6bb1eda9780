// Small window chores that several of the console's windows share.
#pragma once

#include <string>

namespace tk {

class Interp;

// Grabs all input of the application for `win` (a modal window). A window must be viewable
// before it can grab, so this tries again every 20 ms, up to `tries_left` more times, and
// gives up quietly when the window has gone.
void grab_when_viewable(Interp& tcl, const std::string& win, int tries_left);

// The widget's `winfo` width or height; `fallback` while it has no real size yet (1) or when
// the query fails.
int widget_size(Interp& tcl, const char* what, const std::string& widget, int fallback);

}  // namespace tk
