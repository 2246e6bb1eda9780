// A guard against a dangling focus window inside Tk.
//
// Tk 8.6 keeps two records of the focus: the application's and the display's. When a toplevel
// took the focus implicitly (the X focus on PointerRoot, as without a window manager or with
// focus following the mouse, and the pointer entering it) and the pointer then leaves, Tk
// forgets the application's record but keeps the display's; destroying that window afterwards
// leaves the display's record pointing at freed memory, which the next "focus -force" or key
// event reads (a crash when a dialog is closed and another opened). Every named window's
// destruction passes through its DestroyNotify while the window record still exists; the guard
// clears the display's record there when it names the dying window.
#pragma once

namespace tk {

// Installs the guard for the calling thread's Tk. Called after each Tk_Init: making a main
// window clears the thread's list of such handlers. Installing it twice does no harm.
void guard_focus_of_dead_windows();

}  // namespace tk
