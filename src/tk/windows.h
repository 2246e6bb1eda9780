// Small window chores that several of the console's windows share.
#pragma once

#include <string>

namespace tk {

class Interp;

// Grabs all input of the application for `win` (a modal window). A window must be viewable
// before it can grab, so this tries again every 20 ms, up to `tries_left` more times, and
// gives up quietly when the window has gone.
void grab_when_viewable(Interp& tcl, const std::string& win, int tries_left);

// Keeps toplevel `win` above the main window, which fills the screen: transient for it while the
// main window is on the screen (the window manager then raises `win` with it, and never lets
// a click on the seat map cover it). Where the main window is hidden (iconified behind the
// broadcast's ball), a window transient for it would be hidden with it, and showing it would
// bring the main window back: `win` then stays on top of every window instead, until the main
// window is shown again, when it becomes transient for it (a full-screen window that has the
// focus goes above windows that are only on top of every other).
void keep_above_main(Interp& tcl, const std::string& win);
// The Tcl command that does keep_above_main for its one argument, for Tcl code of the console's
// own.
std::string keep_above_main_command(Interp& tcl);

// Whether toplevel `win` stays above the main window: it is the main window, or transient for
// it (directly or through windows that are). A window that is only on top of every other is
// not: the window manager puts the full-screen main window above such windows once it has the
// focus.
bool stays_above_main(Interp& tcl, const std::string& win);
// Whether toplevel `win` is `over`, or transient for it (directly or through windows that are).
bool stands_over(Interp& tcl, const std::string& win, const std::string& over);

// The toplevel holding the input grab when it is a window of the console's (not a posted menu
// or drop-down list, which let their grab go at a click beside them), else "".
std::string grab_window(Interp& tcl);
// Whether the window holding the input grab goes when the main window is hidden: it is the
// main window or stays above it. Hidden with it, it would keep the grab, and the console
// would take no input at all.
bool grab_goes_with_main(Interp& tcl);
// Whether `widget` lies in a posted menu or drop-down list.
bool in_popup(Interp& tcl, const std::string& widget);

// Keeps the keyboard with a window that holds the input grab: where the window manager gives the
// focus to another of the application's windows (the one clicked, which the grab makes deaf to
// every key), it goes back to the grab's window, which is raised over the window clicked, as a
// modal box on Windows stays in front. Installed once per interpreter.
void keep_keys_with_the_grab(Interp& tcl);

// The widget's `winfo` width or height; `fallback` while it has no real size yet (1) or when
// the query fails.
int widget_size(Interp& tcl, const char* what, const std::string& widget, int fallback);

}  // namespace tk
