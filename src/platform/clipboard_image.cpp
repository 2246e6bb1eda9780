/*
 * Asks the clipboard's owner for its content through X selections and returns PNG bytes or file
 * paths. `read` opens a connection and runs a `Session` on it, whose unmapped window receives the
 * replies. `convert` requests one format, waits for the notification and collects the property the
 * owner filled. The list of offered formats is fetched first and decides what is requested next.
 */
#include "platform/clipboard_image.h"

#include "platform/x_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A broken escape is kept as it stands: "%20" becomes a space, while "%zz" or a final "%2" passes
// through unchanged.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class Session {
 public:
  // The limit becomes a fixed moment here, so 1.5 gives 1500 ms for all conversions of the session
  // together, not for each.
  Session(Display* d, double timeout_s) : d_(d), deadline_(Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000))) {
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    // Without this mask no PropertyNotify would arrive, and a transfer in pieces would wait in
    // `convert` until the deadline.
    XSelectInput(d_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    prop_ = XInternAtom(d_, "TAVREL_CLIPBOARD", False);
    incr_ = XInternAtom(d_, "INCR", False);
  }
  ~Session() { XDestroyWindow(d_, win_); }

  bool has_owner() { return XGetSelectionOwner(d_, clipboard_) != None; }

  // The selection converted to `target`, or nothing when refused or not answered in time.
  std::optional<std::string> convert(Atom target, Atom* type_out = nullptr) {
    // Removes any leftover value, so that it cannot be taken for the answer to this request.
    XDeleteProperty(d_, win_, prop_);
    XConvertSelection(d_, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(d_);
    XEvent ev;
    if (!wait_event(ev, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win_; }))
      return std::nullopt;
    if (ev.xselection.property == None) return std::nullopt;
    Atom type = None;
    std::string data;
    if (!read_property(data, type)) return std::nullopt;
    if (type == incr_) {
      // The owner sends the value in pieces, one per deletion of the property.
      data.clear();
      // An empty piece marks the end. When time runs out midway, the pieces gathered so far are
      // discarded.
      while (true) {
        if (!wait_event(ev, [&](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == prop_ &&
                     e.xproperty.state == PropertyNewValue;
            }))
          return std::nullopt;
        std::string piece;
        if (!read_property(piece, type)) return std::nullopt;
        if (piece.empty()) break;
        data += piece;
      }
    }
    if (type_out) *type_out = type;
    return data;
  }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

 private:
  // Events that do not match are dropped. One of them is the PropertyNotify for the INCR
  // announcement itself, which comes before the SelectionNotify and must not count as the first
  // piece.
  template <class Pred>
  bool wait_event(XEvent& ev, Pred pred) {
    while (true) {
      // Xlib's own queue is emptied before polling, since events already taken off the socket
      // would not make it readable again.
      while (XPending(d_)) {
        XNextEvent(d_, &ev);
        if (pred(ev)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  // Reads and deletes the property; format-32 items come as longs and are kept as 32-bit values.
  bool read_property(std::string& out, Atom& type) {
    out.clear();
    // Counted in 32-bit units whatever the format, as XGetWindowProperty expects. One request
    // covers 1 << 20 units (4 MiB), so 4194304 items of format 8 advance it by 1048576.
    long offset = 0;
    while (true) {
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, win_, prop_, offset, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after,
                             &data) != Success)
        return false;
      if (format == 32) {
        const long* v = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < n; ++i) {
          uint32_t x = static_cast<uint32_t>(v[i]);
          out.append(reinterpret_cast<const char*>(&x), 4);
        }
        offset += static_cast<long>(n);
      } else if (format == 16) {
        const short* v = reinterpret_cast<const short*>(data);
        for (unsigned long i = 0; i < n; ++i) out.append(reinterpret_cast<const char*>(&v[i]), 2);
        offset += static_cast<long>(n) / 2;
      } else if (data) {
        out.append(reinterpret_cast<const char*>(data), n);
        offset += static_cast<long>(n) / 4;
      }
      if (data) XFree(data);
      if (after == 0) break;
    }
    // Deleted only after the last chunk, because the deletion is what lets an INCR owner store its
    // next piece.
    XDeleteProperty(d_, win_, prop_);
    XFlush(d_);
    return true;
  }

  Display* d_;
  Clock::time_point deadline_;
  Window win_;
  Atom clipboard_, prop_, incr_;
};

}  // namespace

std::vector<std::string> parse_uri_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
    // The prefix test also drops the "copy" or "cut" line that opens the GNOME list.
    if (!line.empty() && line[0] != '#' && line.rfind("file://", 0) == 0) {
      std::string rest = line.substr(7);
      // file:///path or file://localhost/path
      if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
      if (!rest.empty() && rest[0] == '/') out.push_back(percent_decode(rest));
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

ClipboardImage::ClipboardImage(std::string display, double timeout_s) : display_(std::move(display)), timeout_s_(timeout_s) {}

ClipboardPicture ClipboardImage::read() {
  XConnection connection(display_);
  if (!connection) throw ClipboardError("cannot open display " + display_);
  // Declared after the connection and so destroyed before it, while the display its window lives
  // on is still there.
  Session s(connection.display(), timeout_s_);
  ClipboardPicture pic;
  if (!s.has_owner()) return pic;
  auto targets = s.convert(s.atom("TARGETS"));
  if (!targets) return pic;
  std::vector<Atom> offered;
  // `read_property` packs each atom into four bytes, so 12 bytes give three atoms; an incomplete
  // tail is ignored.
  for (std::size_t i = 0; i + 4 <= targets->size(); i += 4) {
    uint32_t a;
    std::copy_n(targets->data() + i, 4, reinterpret_cast<char*>(&a));
    offered.push_back(a);
  }
  auto offers = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
  const Atom png = s.atom("image/png"), uris = s.atom("text/uri-list"), gnome = s.atom("x-special/gnome-copied-files");
  if (offers(png)) {
    // A refused or empty image does not end the search; the file lists are tried next.
    if (auto data = s.convert(png); data && !data->empty()) {
      pic.png = std::move(*data);
      return pic;
    }
  }
  if (offers(uris)) {
    if (auto data = s.convert(uris)) pic.files = parse_uri_list(*data);
  } else if (offers(gnome)) {
    // "copy\nfile:///..." or "cut\nfile:///..."
    if (auto data = s.convert(gnome)) pic.files = parse_uri_list(*data);
  }
  return pic;
}

}  // namespace platform
