#include "tk/windows.h"

#include "tk/tk.h"

#include <tk.h>

namespace tk {

namespace {

const char* kFocusToGrab = R"tcl(
proc ::tavrel_focus_to_grab {} {
  set g [grab current]
  if {$g eq "" || ![winfo exists $g]} return
  set top [winfo toplevel $g]
  # Menus and drop-down lists hold a grab of their own while they are posted.
  if {[winfo class $top] eq "Menu" || [catch {wm overrideredirect $top} o] || $o || ![winfo viewable $top]} return
  set f [focus]
  if {$f ne "" && [winfo toplevel $f] eq $top} return
  set f [focus -lastfor $top]
  if {$f eq "" || ![winfo exists $f]} { set f $top }
  focus -force $f
}
)tcl";

struct GrabFocus {
  Tcl_Interp* interp = nullptr;
  bool pending = false;
};

void focus_to_grab(ClientData data) {
  auto* g = static_cast<GrabFocus*>(data);
  g->pending = false;
  if (Tcl_EvalEx(g->interp, "::tavrel_focus_to_grab", -1, TCL_EVAL_GLOBAL) != TCL_OK) Tcl_ResetResult(g->interp);
}

// Tk drops a FocusIn on a window that the grab excludes, so no binding sees it: the X event
// itself is looked at here, and the focus goes back once Tk is idle.
int on_focus_in(ClientData data, XEvent* event) {
  if (event->type != FocusIn) return 0;
  auto* g = static_cast<GrabFocus*>(data);
  if (g->pending || !Tk_IdToWindow(event->xany.display, event->xfocus.window)) return 0;
  g->pending = true;
  Tcl_DoWhenIdle(focus_to_grab, g);
  return 0;  // the event goes on to Tk as before
}

void forget_grab_focus(ClientData data, Tcl_Interp*) {
  auto* g = static_cast<GrabFocus*>(data);
  Tk_DeleteGenericHandler(on_focus_in, g);
  if (g->pending) Tcl_CancelIdleCall(focus_to_grab, g);
  delete g;
}

}  // namespace

void grab_when_viewable(Interp& tcl, const std::string& win, int tries_left) {
  if (!tcl.exists(win)) return;
  std::string viewable;
  if (tcl.try_call({"winfo", "viewable", win}, &viewable) && viewable == "1" && tcl.try_call({"grab", "set", win}))
    return;
  if (tries_left > 0) tcl.after(20, [&tcl, win, tries_left] { grab_when_viewable(tcl, win, tries_left - 1); });
}

void keep_above_main(Interp& tcl, const std::string& win) {
  std::string shown;
  if (tcl.try_call({"winfo", "viewable", "."}, &shown) && shown == "1")
    tcl.try_call({"wm", "transient", win, "."});
  else
    tcl.try_call({"wm", "attributes", win, "-topmost", 1});
}

bool stays_above_main(Interp& tcl, const std::string& win) {
  std::string w = win;
  for (int depth = 0; depth < 16 && !w.empty(); ++depth) {
    if (w == ".") return true;
    std::string master;
    if (!tcl.try_call({"wm", "transient", w}, &master)) return false;
    w = master;
  }
  return false;
}

void keep_keys_with_the_grab(Interp& tcl) {
  static const char* const kKey = "tavrel_grab_focus";
  if (Tcl_GetAssocData(tcl.raw(), kKey, nullptr)) return;
  tcl.eval_script(kFocusToGrab);
  auto* g = new GrabFocus{tcl.raw()};
  Tk_CreateGenericHandler(on_focus_in, g);
  Tcl_SetAssocData(tcl.raw(), kKey, forget_grab_focus, g);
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
