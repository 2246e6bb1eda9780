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
  # The window clicked came up over it: the window that takes the input comes back on top.
  raise $top
}
)tcl";

// Windows kept above the main window. While it is hidden, one stays on top of every window by
// itself and waits in the list until the main window is shown again (bound to its <Map>).
const char* kAboveMain = R"tcl(
set ::tavrel_on_top_alone {}
proc ::tavrel_keep_above_main {w} {
  if {[winfo viewable .]} {
    catch {wm transient $w .}
    return
  }
  catch {wm transient $w {}}
  catch {wm attributes $w -topmost 1}
  if {$w ni $::tavrel_on_top_alone} { lappend ::tavrel_on_top_alone $w }
}
proc ::tavrel_main_window_shown {} {
  set waiting $::tavrel_on_top_alone
  set ::tavrel_on_top_alone {}
  foreach w $waiting {
    if {![winfo exists $w] || [catch {wm transient $w} master] || $master ne ""} continue
    catch {
      wm transient $w .
      if {[winfo ismapped $w]} { raise $w }
    }
  }
}
bind TavrelMainWindow <Map> ::tavrel_main_window_shown
if {"TavrelMainWindow" ni [bindtags .]} { bindtags . [linsert [bindtags .] 1 TavrelMainWindow] }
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

std::string keep_above_main_command(Interp& tcl) {
  const char* name = "::tavrel_keep_above_main";
  if (tcl.call({"info", "commands", name}).empty()) tcl.eval_script(kAboveMain);
  return name;
}

void keep_above_main(Interp& tcl, const std::string& win) { tcl.try_call({keep_above_main_command(tcl), win}); }

bool stands_over(Interp& tcl, const std::string& win, const std::string& over) {
  std::string w = win;
  for (int depth = 0; depth < 16 && !w.empty(); ++depth) {
    if (w == over) return true;
    std::string master;
    if (!tcl.try_call({"wm", "transient", w}, &master)) return false;
    w = master;
  }
  return false;
}

bool stays_above_main(Interp& tcl, const std::string& win) { return stands_over(tcl, win, "."); }

bool in_popup(Interp& tcl, const std::string& widget) {
  std::string top, cls;
  return tcl.try_call({"winfo", "toplevel", widget}, &top) && tcl.try_call({"winfo", "class", top}, &cls) &&
         (cls == "Menu" || cls == "ComboboxPopdown");
}

std::string grab_window(Interp& tcl) {
  std::string grab, top;
  if (!tcl.try_call({"grab", "current", "."}, &grab) || grab.empty() || !tcl.try_call({"winfo", "toplevel", grab}, &top))
    return "";
  std::string loose;
  if (in_popup(tcl, top) || !tcl.try_call({"wm", "overrideredirect", top}, &loose) || loose == "1") return "";
  return top;
}

bool grab_goes_with_main(Interp& tcl) {
  const std::string top = grab_window(tcl);
  return !top.empty() && stays_above_main(tcl, top);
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
