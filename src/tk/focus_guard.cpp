#include "tk/focus_guard.h"

// The display's focus record is not part of Tk's public interface.
#include <tkInt.h>

namespace tk {

namespace {

int clear_dead_focus(ClientData, XEvent* event) {
  if (event->type != DestroyNotify) return 0;
  TkDisplay* display = TkGetDisplay(event->xany.display);
  if (!display || !display->focusPtr) return 0;
  TkWindow* focus = display->focusPtr;
  if (focus->window == event->xdestroywindow.window && (focus->flags & TK_ALREADY_DEAD)) display->focusPtr = nullptr;
  return 0;  // the event goes on to Tk as before
}

}  // namespace

void guard_focus_of_dead_windows() { Tk_CreateGenericHandler(clear_dead_focus, nullptr); }

}  // namespace tk
