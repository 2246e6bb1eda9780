// The event notifier of every thread that runs a Tcl event loop: one poll() over the thread's
// file handlers (Tk's X connection) and a wake-up descriptor of its own, in place of Tcl's
// notifier thread. An idle console then sleeps in that one wait: a timer, an X event or work
// posted from another thread (Tcl_ThreadAlert writes the wake-up descriptor) ends it, and
// nothing else wakes any thread.
#pragma once

#include <string>

namespace tk {

// Installs the notifier for the whole process. Must run before Tcl is first initialised
// (before Tcl_FindExecutable); later calls do nothing.
void install_notifier();

// Whether the calling thread's notifier can be woken by other threads (its wake-up descriptor
// exists). False, with the reason in `why`, when it could not be made or the thread has no
// notifier (then nothing posted to this thread would ever be handled).
bool notifier_wakes(std::string* why);

}  // namespace tk
