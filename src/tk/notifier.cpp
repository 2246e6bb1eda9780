#include "tk/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace tk {

namespace {

struct FileHandler {
  int fd;
  int mask;   // TCL_READABLE | TCL_WRITABLE | TCL_EXCEPTION wanted
  int ready;  // what the last wait found and no event has handed on yet
  bool dead;  // the descriptor was found closed: left out of the wait until set up again
  Tcl_FileProc* proc;
  ClientData data;
};

// One thread's notifier. Only its thread touches the handlers; any thread may alert it.
struct ThreadNotifier {
  int wake_fd = -1;
  int wake_error = 0;  // why wake_fd could not be made
  std::vector<FileHandler> handlers;
  std::vector<pollfd> scratch;
};

thread_local ThreadNotifier* t_notifier = nullptr;

struct FileEvent {
  Tcl_Event header;
  int fd;
};

FileHandler* find(ThreadNotifier* n, int fd) {
  if (!n) return nullptr;
  for (auto& h : n->handlers)
    if (h.fd == fd) return &h;
  return nullptr;
}

ClientData init_notifier() {
  auto* n = new ThreadNotifier;
  n->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (n->wake_fd < 0) n->wake_error = errno;
  t_notifier = n;
  return n;
}

void finalize_notifier(ClientData cd) {
  auto* n = static_cast<ThreadNotifier*>(cd);
  if (!n) return;
  if (t_notifier == n) t_notifier = nullptr;
  if (n->wake_fd >= 0) ::close(n->wake_fd);
  delete n;
}

// Any thread (Tcl holds its list lock, so the notifier stays while this runs).
void alert_notifier(ClientData cd) {
  auto* n = static_cast<ThreadNotifier*>(cd);
  if (!n || n->wake_fd < 0) return;
  const std::uint64_t one = 1;
  while (::write(n->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Timers are handed to each wait as its time-out.
void set_timer(const Tcl_Time*) {}
void service_mode_hook(int) {}

void create_file_handler(int fd, int mask, Tcl_FileProc* proc, ClientData data) {
  ThreadNotifier* n = t_notifier;
  if (!n) return;
  if (FileHandler* h = find(n, fd)) {
    h->mask = mask;
    h->proc = proc;
    h->data = data;
    h->dead = false;
    return;
  }
  n->handlers.push_back({fd, mask, 0, false, proc, data});
}

void delete_file_handler(int fd) {
  ThreadNotifier* n = t_notifier;
  if (!n) return;
  for (auto it = n->handlers.begin(); it != n->handlers.end(); ++it)
    if (it->fd == fd) {
      n->handlers.erase(it);
      return;
    }
}

// Runs a file handler from the event queue, with what the wait found for its descriptor.
int file_event_proc(Tcl_Event* ev, int flags) {
  if (!(flags & TCL_FILE_EVENTS)) return 0;
  FileHandler* h = find(t_notifier, reinterpret_cast<FileEvent*>(ev)->fd);
  if (!h) return 1;  // its handler has gone
  const int mask = h->ready & h->mask;
  h->ready = 0;
  if (mask) {
    // The handler may add or remove handlers: nothing of `h` is used after the call.
    Tcl_FileProc* proc = h->proc;
    ClientData data = h->data;
    proc(data, mask);
  }
  return 1;
}

int wait_for_event(const Tcl_Time* time) {
  ThreadNotifier* n = t_notifier;
  if (!n) return -1;
  auto& fds = n->scratch;
  fds.clear();
  fds.push_back({n->wake_fd, POLLIN, 0});
  for (const auto& h : n->handlers) {
    if (h.dead) continue;
    short events = 0;
    if (h.mask & TCL_READABLE) events |= POLLIN;
    if (h.mask & TCL_WRITABLE) events |= POLLOUT;
    if (h.mask & TCL_EXCEPTION) events |= POLLPRI;
    fds.push_back({h.fd, events, 0});
  }
  timespec ts{};
  timespec* tsp = nullptr;
  if (time) {
    ts.tv_sec = time->sec;
    ts.tv_nsec = time->usec * 1000L;
    if (ts.tv_sec < 0 || ts.tv_nsec < 0) ts = {};
    tsp = &ts;
  }
  const int r = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
  if (r <= 0) return 0;  // timed out, or a signal came
  if (fds[0].revents) {
    std::uint64_t count;
    while (::read(n->wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  for (std::size_t i = 1; i < fds.size(); ++i) {
    const short re = fds[i].revents;
    if (!re) continue;
    FileHandler* h = find(n, fds[i].fd);
    if (!h) continue;
    if (re & POLLNVAL) {
      h->dead = true;
      continue;
    }
    int mask = 0;
    // As select() reports them: an error or hang-up makes the descriptor readable and writable.
    if (re & (POLLIN | POLLHUP | POLLERR)) mask |= TCL_READABLE;
    if (re & (POLLOUT | POLLERR)) mask |= TCL_WRITABLE;
    if (re & POLLPRI) mask |= TCL_EXCEPTION;
    mask &= h->mask;
    if (!mask) continue;
    // One queued event per descriptor until it has run.
    if (h->ready == 0) {
      auto* ev = reinterpret_cast<FileEvent*>(Tcl_Alloc(sizeof(FileEvent)));
      ev->header.proc = file_event_proc;
      ev->header.nextPtr = nullptr;
      ev->fd = h->fd;
      Tcl_QueueEvent(&ev->header, TCL_QUEUE_TAIL);
    }
    h->ready = mask;
  }
  return 0;
}

}  // namespace

bool notifier_wakes(std::string* why) {
  const ThreadNotifier* n = t_notifier;
  if (n && n->wake_fd >= 0) return true;
  if (why)
    *why = n ? std::string("无法创建唤醒描述符 (eventfd): ") + std::strerror(n->wake_error)
             : std::string("此线程没有事件通知器");
  return false;
}

void install_notifier() {
  static std::once_flag once;
  std::call_once(once, [] {
    Tcl_NotifierProcs procs{};
    procs.setTimerProc = set_timer;
    procs.waitForEventProc = wait_for_event;
    procs.createFileHandlerProc = create_file_handler;
    procs.deleteFileHandlerProc = delete_file_handler;
    procs.initNotifierProc = init_notifier;
    procs.finalizeNotifierProc = finalize_notifier;
    procs.alertNotifierProc = alert_notifier;
    procs.serviceModeHookProc = service_mode_hook;
    Tcl_SetNotifier(&procs);
  });
}

}  // namespace tk
