// Reads a picture from the X11 clipboard (the CLIPBOARD selection): the image/png the owner
// offers, else the list of files it offers (text/uri-list, as file managers copy files).
// Uses a display connection of its own and waits a bounded time for the owner to answer.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

struct ClipboardPicture {
  std::optional<std::string> png;  // the image/png bytes, when offered
  std::vector<std::string> files;  // local file paths, when no image is offered
};

struct ClipboardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ClipboardImage {
 public:
  // `display`: an X display name; empty means $DISPLAY.
  explicit ClipboardImage(std::string display = "", double timeout_s = 1.5);
  // What the clipboard holds as a picture. Nothing in either field: no picture (no owner,
  // only text, or the owner did not answer in time). Throws ClipboardError when the display
  // cannot be opened.
  ClipboardPicture read();

 private:
  std::string display_;
  double timeout_s_;
};

// The local paths of a text/uri-list ("file:///a%20b.png\r\n..."); comments and non-file
// URIs are skipped.
std::vector<std::string> parse_uri_list(const std::string& text);

}  // namespace platform
