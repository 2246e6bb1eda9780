#include "tk/dialogs.h"

#include <mutex>

#include "tk/tk.h"
#include "tk/windows.h"

namespace tk {

namespace {
std::mutex g_mu;
DialogResponder g_responder;

DialogResponder responder() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_responder;
}

std::string type_list(const std::vector<FileType>& types) {
  // {{label} {.a .b}} {{label2} {*}}: one Tcl list of two-element lists, built as lists.
  Tcl_Obj* outer = Tcl_NewListObj(0, nullptr);
  for (auto& t : types) {
    Tcl_Obj* pair = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, pair, Tcl_NewStringObj(t.label.c_str(), -1));
    Tcl_Obj* pats = Tcl_NewListObj(0, nullptr);
    for (auto& p : t.patterns) Tcl_ListObjAppendElement(nullptr, pats, Tcl_NewStringObj(p.c_str(), -1));
    Tcl_ListObjAppendElement(nullptr, pair, pats);
    Tcl_ListObjAppendElement(nullptr, outer, pair);
  }
  Tcl_IncrRefCount(outer);
  std::string s = Tcl_GetString(outer);
  Tcl_DecrRefCount(outer);
  return s;
}

// A small text prompt in the manner of Tk's own dialogs: label, entry, OK and Cancel.
const char* kAskStringProc = R"tcl(
proc ::tavrel_askstring {w title prompt initial parent} {
  catch {destroy $w}
  toplevel $w
  wm title $w $title
  wm resizable $w 0 0
  if {$parent ne "" && [winfo exists $parent]} { wm transient $w $parent } else { ::tavrel_keep_above_main $w }
  label $w.l -text $prompt -justify left -anchor w
  entry $w.e -width 40
  $w.e insert 0 $initial
  frame $w.b
  button $w.b.ok -text OK -width 8 -command [list set ::tavrel_askstring_result($w) ok]
  button $w.b.cancel -text Cancel -width 8 -command [list set ::tavrel_askstring_result($w) cancel]
  pack $w.l -side top -fill x -padx 10 -pady {10 4}
  pack $w.e -side top -fill x -padx 10 -pady 4
  pack $w.b -side top -pady {4 10}
  pack $w.b.ok $w.b.cancel -side left -padx 6
  bind $w <Return> [list $w.b.ok invoke]
  bind $w <Escape> [list $w.b.cancel invoke]
  wm protocol $w WM_DELETE_WINDOW [list $w.b.cancel invoke]
  set ::tavrel_askstring_result($w) ""
  tkwait visibility $w
  catch {grab set $w}
  focus $w.e
  $w.e selection range 0 end
  # An answer may already have come while the window was being mapped.
  if {$::tavrel_askstring_result($w) eq ""} { vwait ::tavrel_askstring_result($w) }
  set answer $::tavrel_askstring_result($w)
  set text [$w.e get]
  unset ::tavrel_askstring_result($w)
  catch {grab release $w}
  destroy $w
  if {$answer eq "ok"} { return [list 1 $text] }
  return [list 0 ""]
}
)tcl";

// Keeps Tk's own dialog window `w`, a dialog with no shown window to stand over, above the main
// window once it is on the screen: on top of every window while the main window is hidden.
const char* kOnTopProc = R"tcl(
proc ::tavrel_dialog_on_top {w tries} {
  if {[winfo exists $w] && [winfo viewable $w]} {
    ::tavrel_keep_above_main $w
    raise $w
    return
  }
  if {$tries > 0} { after 20 [list ::tavrel_dialog_on_top $w [expr {$tries - 1}]] }
}
)tcl";

void keep_on_top_once_shown(Interp& interp, const std::string& w) {
  keep_above_main_command(interp);
  if (interp.call({"info", "commands", "::tavrel_dialog_on_top"}).empty()) interp.eval_script(kOnTopProc);
  interp.try_call({"after", "idle", "::tavrel_dialog_on_top", w, 250});
}

}  // namespace

std::string dialog_owner(Interp& interp, const std::string& wanted) {
  auto viewable = [&](const std::string& w) {
    std::string v;
    return interp.try_call({"winfo", "viewable", w}, &v) && v == "1";
  };
  const bool main_shown = viewable(".");
  auto shown_above_main = [&](const std::string& top) {
    return viewable(top) && (!main_shown || stays_above_main(interp, top));
  };
  // A window that holds the input grab (a modal window, another box) takes no click until the
  // dialog is answered: the dialog must not go below it.
  std::string grab = grab_window(interp);
  if (!grab.empty() && !shown_above_main(grab)) grab.clear();
  std::string top;
  if (!wanted.empty() && interp.exists(wanted) && interp.try_call({"winfo", "toplevel", wanted}, &top) &&
      shown_above_main(top) && (grab.empty() || stands_over(interp, top, grab)))
    return wanted;
  if (!grab.empty()) return grab;
  return main_shown ? "." : "";
}

void set_dialog_responder(DialogResponder r) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_responder = std::move(r);
}

DialogAnswer show_dialog(Interp& interp, const DialogRequest& req) {
  if (auto r = responder()) return r(req);
  std::vector<Arg> w;
  // Tk's dialogs are transient for their parent, so they stay above it, and hold the grab: the
  // parent must be a window on the screen that nothing of the console covers.
  const std::string owner = dialog_owner(interp, req.parent);
  // With none, Tk puts the dialog's window below ".".
  auto on_top_without_owner = [&](const char* name) {
    if (owner.empty()) keep_on_top_once_shown(interp, std::string(".") + name);
  };
  auto add_parent = [&] {
    if (!owner.empty()) {
      w.emplace_back("-parent");
      w.emplace_back(owner);
    }
  };
  auto file_opts = [&] {
    if (!req.title.empty()) w.insert(w.end(), {Arg("-title"), Arg(req.title)});
    if (!req.initial_dir.empty()) w.insert(w.end(), {Arg("-initialdir"), Arg(req.initial_dir)});
    if (!req.initial.empty()) w.insert(w.end(), {Arg("-initialfile"), Arg(req.initial)});
    if (!req.default_ext.empty()) w.insert(w.end(), {Arg("-defaultextension"), Arg(req.default_ext)});
    if (!req.file_types.empty()) w.insert(w.end(), {Arg("-filetypes"), Arg(type_list(req.file_types))});
    add_parent();
  };
  switch (req.kind) {
    case DialogKind::Info:
    case DialogKind::Warning:
    case DialogKind::Error:
    case DialogKind::YesNo:
    case DialogKind::OkCancel:
    case DialogKind::YesNoCancel: {
      const char* icon = "info";
      const char* type = "ok";
      switch (req.kind) {
        case DialogKind::Warning: icon = "warning"; break;
        case DialogKind::Error: icon = "error"; break;
        case DialogKind::YesNo: icon = "question"; type = "yesno"; break;
        case DialogKind::OkCancel: icon = "question"; type = "okcancel"; break;
        case DialogKind::YesNoCancel: icon = "question"; type = "yesnocancel"; break;
        default: break;
      }
      w = {Arg("tk_messageBox"), Arg("-title"), Arg(req.title), Arg("-message"), Arg(req.message), Arg("-icon"),
           Arg(req.icon.empty() ? std::string(icon) : req.icon), Arg("-type"), Arg(type)};
      add_parent();
      on_top_without_owner("__tk__messagebox");
      std::string r = interp.call(w);
      return r;
    }
    case DialogKind::AskString: {
      keep_above_main_command(interp);
      if (interp.call({"info", "commands", "::tavrel_askstring"}).empty()) interp.eval_script(kAskStringProc);
      std::string path = interp.child_path(".", "ask");
      auto parts = interp.call_list({"::tavrel_askstring", path, req.title, req.message, req.initial, owner});
      if (parts.size() == 2 && parts[0] == "1") return parts[1];
      return std::nullopt;
    }
    case DialogKind::OpenFile:
    case DialogKind::OpenFiles:
    case DialogKind::SaveFile:
    case DialogKind::ChooseDir: {
      const char* cmd = req.kind == DialogKind::SaveFile ? "tk_getSaveFile"
                        : req.kind == DialogKind::ChooseDir ? "tk_chooseDirectory"
                                                            : "tk_getOpenFile";
      w = {Arg(cmd)};
      if (req.kind == DialogKind::ChooseDir) {
        if (!req.title.empty()) w.insert(w.end(), {Arg("-title"), Arg(req.title)});
        if (!req.initial_dir.empty()) w.insert(w.end(), {Arg("-initialdir"), Arg(req.initial_dir)});
        add_parent();
      } else {
        file_opts();
        if (req.kind == DialogKind::OpenFiles) w.insert(w.end(), {Arg("-multiple"), Arg(1)});
      }
      on_top_without_owner(req.kind == DialogKind::ChooseDir ? "__tk_choosedir" : "__tk_filedialog");
      std::string r = interp.call(w);
      if (r.empty()) return std::nullopt;
      return r;
    }
  }
  return std::nullopt;
}

void show_info(Interp& interp, const std::string& title, const std::string& message, const std::string& parent) {
  show_dialog(interp, {DialogKind::Info, title, message, parent});
}
void show_warning(Interp& interp, const std::string& title, const std::string& message, const std::string& parent) {
  show_dialog(interp, {DialogKind::Warning, title, message, parent});
}
void show_error(Interp& interp, const std::string& title, const std::string& message, const std::string& parent) {
  show_dialog(interp, {DialogKind::Error, title, message, parent});
}
bool ask_yes_no(Interp& interp, const std::string& title, const std::string& message, const std::string& parent) {
  auto a = show_dialog(interp, {DialogKind::YesNo, title, message, parent});
  return a && *a == "yes";
}
bool ask_ok_cancel(Interp& interp, const std::string& title, const std::string& message, const std::string& parent) {
  auto a = show_dialog(interp, {DialogKind::OkCancel, title, message, parent});
  return a && *a == "ok";
}
std::optional<bool> ask_yes_no_cancel(Interp& interp, const std::string& title, const std::string& message,
                                      const std::string& parent) {
  auto a = show_dialog(interp, {DialogKind::YesNoCancel, title, message, parent});
  if (!a || *a == "cancel") return std::nullopt;
  return *a == "yes";
}
std::optional<std::string> ask_string(Interp& interp, const std::string& title, const std::string& prompt,
                                      const std::string& initial, const std::string& parent) {
  DialogRequest r{DialogKind::AskString, title, prompt, parent};
  r.initial = initial;
  return show_dialog(interp, r);
}

}  // namespace tk
