#include "shell/tray.h"

#include "tk/tk.h"

namespace shell {

TrayIcon::TrayIcon(tk::Interp& interp, const std::string& image_path, const std::string& title,
                   const std::string& entry_label, std::function<void()> on_entry)
    : interp_(interp) {
  interp_("package", "require", "tktray");
  interp_("package", "require", "img::ico");
  image_ = interp_("image", "create", "photo", "-file", image_path, "-format", "ico -index 0");
  widget_ = interp_.child_path(".", "tray");
  interp_("tktray::icon", widget_, "-image", image_, "-class", title);
  menu_ = interp_.child_path(".", "traymenu");
  interp_("menu", menu_, "-tearoff", 0);
  interp_(menu_, "add", "command", "-label", entry_label, "-command", interp_.callback(std::move(on_entry)));
  // The tray draws the icon only; its menu is a Tk menu posted where the pointer is.
  auto post = [this](const tk::Event& e) {
    interp_.try_call({"tk_popup", menu_, e.x_root, e.y_root});
    return std::string();
  };
  interp_.bind(widget_, "<Button-1>", post);
  interp_.bind(widget_, "<Button-3>", post);
  // Hover text.
  try {
    interp_("package", "require", "tooltip");
    interp_("tooltip::tooltip", widget_, title);
  } catch (...) {
  }
}

TrayIcon::~TrayIcon() { stop(); }

void TrayIcon::stop() {
  if (stopped_) return;
  stopped_ = true;
  interp_.try_call({"destroy", widget_});
  interp_.try_call({"destroy", menu_});
}

}  // namespace shell
