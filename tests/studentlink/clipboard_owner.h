// A clipboard owner on a display connection of its own, as another program that copied a
// picture or files would be: it answers TARGETS and the offered targets, large values in
// INCR pieces.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/x_connection.h"

namespace cliptest {

class ClipboardOwner {
 public:
  // `offers`: target name -> value.
  // `display`: an X display name, empty for $DISPLAY.
  explicit ClipboardOwner(std::map<std::string, std::string> offers, std::size_t incr_chunk = 65536,
                          const std::string& display = "")
      : offers_(std::move(offers)), chunk_(incr_chunk), connection_(display) {
    d_ = connection_.display();
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    XSync(d_, False);
    // Asked now, before the serving thread has the connection to itself (a display connection
    // is not to be used from two threads at once).
    owns_ = XGetSelectionOwner(d_, clipboard_) == win_;
    thread_ = std::thread([this] { run(); });
  }
  ~ClipboardOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(d_, win_);
  }
  bool owns() const { return owns_; }

 private:
  struct Transfer {
    Window requestor;
    Atom property, type;
    std::string data;
    std::size_t sent = 0;
  };
  void run() {
    const Atom targets = XInternAtom(d_, "TARGETS", False), incr = XInternAtom(d_, "INCR", False);
    std::vector<Transfer> incrs;
    while (!stop_) {
      if (!XPending(d_)) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == SelectionRequest) {
        auto& rq = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d_;
        reply.requestor = rq.requestor;
        reply.selection = rq.selection;
        reply.target = rq.target;
        reply.time = rq.time;
        reply.property = rq.property;
        if (rq.target == targets) {
          std::vector<long> atoms{static_cast<long>(targets)};
          for (auto& [name, value] : offers_) atoms.push_back(static_cast<long>(XInternAtom(d_, name.c_str(), False)));
          XChangeProperty(d_, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        } else {
          char* name = XGetAtomName(d_, rq.target);
          auto it = offers_.find(name ? name : "");
          if (name) XFree(name);
          if (it == offers_.end()) {
            reply.property = None;
          } else if (it->second.size() > chunk_) {
            long size = static_cast<long>(it->second.size());
            XSelectInput(d_, rq.requestor, PropertyChangeMask);
            XChangeProperty(d_, rq.requestor, rq.property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
            incrs.push_back({rq.requestor, rq.property, rq.target, it->second});
          } else {
            XChangeProperty(d_, rq.requestor, rq.property, rq.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
          }
        }
        XSendEvent(d_, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (auto it = incrs.begin(); it != incrs.end(); ++it) {
          if (it->requestor != ev.xproperty.window || it->property != ev.xproperty.atom) continue;
          const std::size_t n = std::min(chunk_, it->data.size() - it->sent);
          XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->data.data() + it->sent), static_cast<int>(n));
          XFlush(d_);
          if (n == 0) {
            incrs.erase(it);
          } else {
            it->sent += n;
          }
          break;
        }
      }
    }
  }

  std::map<std::string, std::string> offers_;
  std::size_t chunk_;
  platform::XConnection connection_;
  Display* d_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = 0;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace cliptest
