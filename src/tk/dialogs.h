// Every message box, question, text prompt and file dialog of the console goes through here.
// The real dialogs are Tk's; tests install a responder that answers at once and records what
// was asked, so no test ever waits on a window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tk {

class Interp;

enum class DialogKind {
  Info,          // OK; answer "ok"
  Warning,       // OK; answer "ok"
  Error,         // OK; answer "ok"
  YesNo,         // answer "yes" or "no"
  OkCancel,      // answer "ok" or "cancel"
  YesNoCancel,   // answer "yes", "no" or "cancel"
  AskString,     // answer the text, or nothing when cancelled
  OpenFile,      // answer a path, or nothing
  OpenFiles,     // answer a Tcl list of paths, or nothing
  SaveFile,      // answer a path, or nothing
  ChooseDir,     // answer a path, or nothing
};

struct FileType {
  std::string label;
  std::vector<std::string> patterns;  // ".xlsx", ".csv", "*" ...
};

struct DialogRequest {
  DialogKind kind = DialogKind::Info;
  std::string title;
  std::string message;        // the text of a box, the prompt of AskString
  std::string parent;         // widget path of the owner window, or empty
  std::string icon;           // overrides the kind's icon ("info", "warning", "error", "question")
  std::string initial;        // AskString's initial text; the initial file of a file dialog
  std::string initial_dir;
  std::string default_ext;
  std::vector<FileType> file_types;
};

// Nothing = cancelled / closed.
using DialogAnswer = std::optional<std::string>;
using DialogResponder = std::function<DialogAnswer(const DialogRequest&)>;

// Installs the responder that answers every dialog (tests); an empty one restores Tk's.
void set_dialog_responder(DialogResponder responder);

// The window a dialog asked for over `wanted` stands over: `wanted` while its toplevel is on the
// screen and stays above the main window, else the main window while that is on the screen
// (also when the window that asked is closing). Where a window holds the input grab, the
// dialog stands over that window unless `wanted` already stands over it. Empty when no window
// is shown: the dialog then stays on top of every window.
std::string dialog_owner(Interp& interp, const std::string& wanted);

// The one entry: shows the dialog (or asks the responder) and returns the answer.
DialogAnswer show_dialog(Interp& interp, const DialogRequest& req);

// Convenience forms.
void show_info(Interp& interp, const std::string& title, const std::string& message, const std::string& parent = "");
void show_warning(Interp& interp, const std::string& title, const std::string& message, const std::string& parent = "");
void show_error(Interp& interp, const std::string& title, const std::string& message, const std::string& parent = "");
bool ask_yes_no(Interp& interp, const std::string& title, const std::string& message, const std::string& parent = "");
bool ask_ok_cancel(Interp& interp, const std::string& title, const std::string& message, const std::string& parent = "");
// true = yes, false = no, nothing = cancel.
std::optional<bool> ask_yes_no_cancel(Interp& interp, const std::string& title, const std::string& message,
                                      const std::string& parent = "");
std::optional<std::string> ask_string(Interp& interp, const std::string& title, const std::string& prompt,
                                      const std::string& initial = "", const std::string& parent = "");

}  // namespace tk
