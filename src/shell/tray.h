// The notification-area icon of the console (tk-tktray), with a one-entry menu posted on click.
#pragma once

#include <functional>
#include <string>

namespace tk {
class Interp;
}

namespace shell {

class TrayIcon {
 public:
  // Makes the icon from `image_path` with its hover text and one menu entry. Throws when the
  // tray package or the picture cannot be loaded.
  TrayIcon(tk::Interp& interp, const std::string& image_path, const std::string& title,
           const std::string& entry_label, std::function<void()> on_entry);
  ~TrayIcon();
  // Hides the icon and removes it.
  void stop();
  const std::string& widget() const { return widget_; }
  const std::string& menu() const { return menu_; }
  bool visible() const { return !stopped_; }

 private:
  tk::Interp& interp_;
  std::string widget_, menu_, image_;
  bool stopped_ = false;
};

}  // namespace shell
