#include "tk/tk.h"

#include <tk.h>

#include "platform/x_connection.h"
#include "tk/focus_guard.h"
#include "tk/notifier.h"
#include "tk/windows.h"

#include <cstdio>
#include <cstring>

namespace tk {

// ---- Arg ----

namespace {
Tcl_Obj* hold(Tcl_Obj* o) {
  Tcl_IncrRefCount(o);
  return o;
}
Tcl_Obj* text_obj(std::string_view s) { return Tcl_NewStringObj(s.data(), static_cast<int>(s.size())); }
}  // namespace

Arg::Arg(const std::string& s) : obj_(hold(text_obj(s))) {}
Arg::Arg(std::string_view s) : obj_(hold(text_obj(s))) {}
Arg::Arg(const char* s) : obj_(hold(text_obj(s ? std::string_view(s) : std::string_view()))) {}
Arg::Arg(int v) : obj_(hold(Tcl_NewWideIntObj(v))) {}
Arg::Arg(long v) : obj_(hold(Tcl_NewWideIntObj(v))) {}
Arg::Arg(long long v) : obj_(hold(Tcl_NewWideIntObj(v))) {}
Arg::Arg(unsigned v) : obj_(hold(Tcl_NewWideIntObj(v))) {}
Arg::Arg(unsigned long v) : obj_(hold(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v)))) {}
Arg::Arg(double v) : obj_(hold(Tcl_NewDoubleObj(v))) {}
Arg::Arg(const std::vector<std::string>& list) : obj_(hold(Tcl_NewListObj(0, nullptr))) {
  for (auto& s : list) Tcl_ListObjAppendElement(nullptr, obj_, text_obj(s));
}
Arg::Arg(Tcl_Obj* obj) : obj_(hold(obj)) {}
Arg::Arg(const Arg& o) : obj_(hold(o.obj_)) {}
Arg& Arg::operator=(const Arg& o) {
  if (this != &o) {
    Tcl_Obj* old = obj_;
    obj_ = hold(o.obj_);
    Tcl_DecrRefCount(old);
  }
  return *this;
}
Arg::~Arg() { Tcl_DecrRefCount(obj_); }

// ---- the post-to-UI queue ----

struct Interp::Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool event_pending = false;
  bool alive = true;
  Tcl_ThreadId thread{};
  Interp* owner = nullptr;
};

namespace {
struct PostEvent {
  Tcl_Event header;
  std::shared_ptr<void>* queue;  // holds the Queue alive until the event has run
};

thread_local Interp* t_current = nullptr;

struct CommandData {
  Command fn;
};

int command_trampoline(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* data = static_cast<CommandData*>(cd);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
  for (int i = 1; i < objc; ++i) {
    int len = 0;
    const char* s = Tcl_GetStringFromObj(objv[i], &len);
    args.emplace_back(s, static_cast<std::size_t>(len));
  }
  try {
    std::string result = data->fn(args);
    Tcl_SetObjResult(interp, text_obj(result));
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, text_obj(e.what()));
    return TCL_ERROR;
  } catch (...) {
    Tcl_SetObjResult(interp, text_obj("unknown C++ exception"));
    return TCL_ERROR;
  }
}

void command_delete(ClientData cd) { delete static_cast<CommandData*>(cd); }

std::string obj_text(Tcl_Obj* o) {
  int len = 0;
  const char* s = Tcl_GetStringFromObj(o, &len);
  return std::string(s, static_cast<std::size_t>(len));
}

int to_int(const std::string& s) {
  try {
    return std::stoi(s);
  } catch (...) {
    return 0;
  }
}

std::once_flag g_find_exe_once;
}  // namespace

// ---- Interp ----

Interp::Interp(bool with_tk, const std::string& argv0) {
  std::call_once(g_find_exe_once, [&] {
    install_notifier();
    Tcl_FindExecutable(argv0.c_str());
    // Tcl takes its system encoding from the locale: with LC_ALL, LC_CTYPE and LANG unset
    // (su -, ssh, a minimal system) that is iso8859-1, and a file "作业.png" picked in a dialog,
    // listed or written by Tk would become "??.png". File names on the desktops this console
    // serves are UTF-8, the same bytes as the rest of the program uses.
    Tcl_SetSystemEncoding(nullptr, "utf-8");
  });
  interp_ = Tcl_CreateInterp();
  // Work posted from other threads only reaches an event loop that they can wake: without
  // that, results and alerts would be lost without a word.
  if (std::string why; !notifier_wakes(&why)) {
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TclError("界面线程的事件循环无法被其他线程唤醒（" + why + "）");
  }
  thread_id_ = std::this_thread::get_id();
  tcl_thread_ = Tcl_GetCurrentThread();
  queue_ = std::make_shared<Queue>();
  queue_->thread = tcl_thread_;
  queue_->owner = this;
  t_current = this;
  if (Tcl_Init(interp_) != TCL_OK) {
    // Tcl's library scripts missing is not fatal for what this program uses.
    std::fprintf(stderr, "Tcl_Init: %s\n", Tcl_GetStringResult(interp_));
  }
  Tcl_SetVar(interp_, "argv0", argv0.c_str(), TCL_GLOBAL_ONLY);
  Tcl_SetVar(interp_, "argv", "", TCL_GLOBAL_ONLY);
  Tcl_SetVar(interp_, "argc", "0", TCL_GLOBAL_ONLY);
  // Background errors (from bindings, timers, -command callbacks) go to stderr, never to a
  // dialog in front of the teacher.
  command(
      [this](const std::vector<std::string>& a) -> std::string {
        std::string info;
        if (a.size() >= 2) {
          // The options dictionary carries -errorinfo with the full trace.
          Tcl_Obj* dict = Tcl_NewStringObj(a[1].data(), static_cast<int>(a[1].size()));
          Tcl_IncrRefCount(dict);
          Tcl_Obj* key = Tcl_NewStringObj("-errorinfo", -1);
          Tcl_IncrRefCount(key);
          Tcl_Obj* val = nullptr;
          if (Tcl_DictObjGet(nullptr, dict, key, &val) == TCL_OK && val) info = obj_text(val);
          Tcl_DecrRefCount(key);
          Tcl_DecrRefCount(dict);
        }
        std::fprintf(stderr, "background error: %s\n", info.empty() ? (a.empty() ? "" : a[0].c_str()) : info.c_str());
        std::fflush(stderr);
        return "";
      },
      "::tavrel_bgerror");
  call({"interp", "bgerror", "", "::tavrel_bgerror"});
  if (with_tk) {
    int tk_ok;
    {
      // Tk opens its display here, which must not overlap another thread's connection.
      auto lock = platform::x_setup_lock();
      tk_ok = Tk_Init(interp_);
    }
    if (tk_ok != TCL_OK) {
      std::string msg = Tcl_GetStringResult(interp_);
      Tcl_DeleteInterp(interp_);
      interp_ = nullptr;
      queue_->alive = false;
      t_current = nullptr;
      throw TclError(msg);
    }
    guard_focus_of_dead_windows();
    keep_keys_with_the_grab(*this);
    // Tk's own bgerror proc would open a dialog; keep ours.
    call({"interp", "bgerror", "", "::tavrel_bgerror"});
  }
}

Interp::~Interp() {
  {
    std::lock_guard<std::mutex> lk(queue_->mu);
    queue_->alive = false;
    queue_->owner = nullptr;
    queue_->items.clear();
  }
  if (interp_) {
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
  }
  if (t_current == this) t_current = nullptr;
}

Interp* Interp::current() { return t_current; }

std::string Interp::call(const std::vector<Arg>& words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (auto& w : words) objv.push_back(w.obj());
  int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  std::string result = obj_text(Tcl_GetObjResult(interp_));
  if (rc != TCL_OK) throw TclError(result);
  return result;
}

std::string Interp::call(std::initializer_list<Arg> words) { return call(std::vector<Arg>(words)); }

bool Interp::try_call(std::initializer_list<Arg> words, std::string* result, std::string* err) {
  try {
    std::string r = call(words);
    if (result) *result = r;
    return true;
  } catch (const TclError& e) {
    if (err) *err = e.what();
    return false;
  }
}

std::vector<std::string> Interp::call_list(std::initializer_list<Arg> words) {
  call(words);
  Tcl_Obj* res = Tcl_GetObjResult(interp_);
  Tcl_IncrRefCount(res);
  int n = 0;
  Tcl_Obj** elems = nullptr;
  std::vector<std::string> out;
  if (Tcl_ListObjGetElements(interp_, res, &n, &elems) == TCL_OK)
    for (int i = 0; i < n; ++i) out.push_back(obj_text(elems[i]));
  Tcl_DecrRefCount(res);
  return out;
}

std::string Interp::eval_script(const char* script) {
  int rc = Tcl_EvalEx(interp_, script, -1, TCL_EVAL_GLOBAL);
  std::string result = Tcl_GetStringResult(interp_);
  if (rc != TCL_OK) throw TclError(result);
  return result;
}

std::string Interp::command(Command fn, const std::string& name) {
  std::string n = name.empty() ? "::tavrel_cb" + std::to_string(++counter_) : name;
  Tcl_CreateObjCommand(interp_, n.c_str(), command_trampoline, new CommandData{std::move(fn)}, command_delete);
  return n;
}

void Interp::delete_command(const std::string& name) { Tcl_DeleteCommand(interp_, name.c_str()); }

std::string Interp::callback(std::function<void()> fn) {
  return command([fn = std::move(fn)](const std::vector<std::string>&) {
    fn();
    return std::string();
  });
}

void Interp::bind(const std::string& tag, const std::string& sequence, EventHandler handler, bool add) {
  std::string name = command([handler = std::move(handler)](const std::vector<std::string>& a) {
    Event e;
    if (a.size() >= 12) {
      e.widget = a[0];
      e.x = to_int(a[1]);
      e.y = to_int(a[2]);
      e.x_root = to_int(a[3]);
      e.y_root = to_int(a[4]);
      e.keysym = a[5];
      e.delta = to_int(a[6]);
      e.button = to_int(a[7]);
      e.width = to_int(a[8]);
      e.height = to_int(a[9]);
      e.type = a[10];
    }
    return handler(e);
  });
  // The script holds only this program's own command name and Tk's %-fields; a handler
  // answering "break" stops the other bindings of the event.
  std::string script = std::string(add ? "+" : "") + "if {[" + name + " %W %x %y %X %Y %K %D %b %w %h %T 0] eq \"break\"} break";
  call({"bind", tag, sequence, script});
}

std::string Interp::after(int ms, std::function<void()> fn) {
  // The timer command removes itself once it has run.
  auto holder = std::make_shared<std::string>();
  std::string name = command([this, fn = std::move(fn), holder](const std::vector<std::string>&) {
    std::string self = *holder;
    // Delete only after running: the closure lives inside the command.
    try {
      fn();
    } catch (...) {
      post([this, self] { delete_command(self); });
      throw;
    }
    post([this, self] { delete_command(self); });
    return std::string();
  });
  *holder = name;
  return call({"after", ms < 0 ? 0 : ms, name});
}

std::string Interp::after_idle(std::function<void()> fn) {
  auto holder = std::make_shared<std::string>();
  std::string name = command([this, fn = std::move(fn), holder](const std::vector<std::string>&) {
    std::string self = *holder;
    fn();
    post([this, self] { delete_command(self); });
    return std::string();
  });
  *holder = name;
  return call({"after", "idle", name});
}

void Interp::after_cancel(const std::string& id) {
  if (id.empty()) return;
  // Find the command behind the timer so that its closure is freed too.
  std::string info;
  if (try_call({"after", "info", id}, &info)) {
    call({"after", "cancel", id});
    std::vector<std::string> parts;
    Tcl_Obj* o = Tcl_NewStringObj(info.c_str(), -1);
    Tcl_IncrRefCount(o);
    int n = 0;
    Tcl_Obj** el = nullptr;
    if (Tcl_ListObjGetElements(nullptr, o, &n, &el) == TCL_OK && n >= 1) {
      std::string script = obj_text(el[0]);
      if (script.rfind("::tavrel_cb", 0) == 0 && script.find(' ') == std::string::npos) delete_command(script);
    }
    Tcl_DecrRefCount(o);
  }
}

void Interp::set_var(const std::string& name, Arg value) {
  Tcl_Obj* n = text_obj(name);
  Tcl_IncrRefCount(n);
  Tcl_Obj* r = Tcl_ObjSetVar2(interp_, n, nullptr, value.obj(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  Tcl_DecrRefCount(n);
  if (!r) throw TclError(Tcl_GetStringResult(interp_));
}

std::string Interp::get_var(const std::string& name) {
  const char* v = Tcl_GetVar(interp_, name.c_str(), TCL_GLOBAL_ONLY);
  return v ? std::string(v) : std::string();
}

bool Interp::var_exists(const std::string& name) { return Tcl_GetVar(interp_, name.c_str(), TCL_GLOBAL_ONLY) != nullptr; }

void Interp::trace_write(const std::string& name, std::function<void()> fn) {
  std::string cmd = command([fn = std::move(fn)](const std::vector<std::string>&) {
    fn();
    return std::string();
  });
  call({"trace", "add", "variable", name, std::vector<std::string>{"write"}, cmd});
}

std::string Interp::child_path(const std::string& parent, const std::string& stem) {
  std::string base = parent == "." ? "" : parent;
  return base + "." + stem + std::to_string(++counter_);
}

void Interp::update() { call({"update"}); }
void Interp::update_idletasks() { call({"update", "idletasks"}); }

bool Interp::exists(const std::string& widget) {
  std::string r;
  return try_call({"winfo", "exists", widget}, &r) && r == "1";
}

void Interp::mainloop() {
  while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(0);
}

bool Interp::run_until(const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    while (Tcl_DoOneEvent(TCL_DONT_WAIT)) {
      if (done()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Poster Interp::poster() const {
  Poster p;
  p.queue_ = queue_;
  return p;
}

void Poster::post(std::function<void()> fn) const {
  if (queue_) Interp::post_to(std::static_pointer_cast<Interp::Queue>(queue_), std::move(fn));
}

void Interp::post(std::function<void()> fn) { post_to(queue_, std::move(fn)); }

void Interp::post_to(const std::shared_ptr<Queue>& q, std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(q->mu);
  if (!q->alive) return;
  q->items.push_back(std::move(fn));
  if (q->event_pending) return;
  q->event_pending = true;
  auto* ev = reinterpret_cast<PostEvent*>(Tcl_Alloc(sizeof(PostEvent)));
  ev->header.proc = &Interp::queue_event_proc;
  ev->header.nextPtr = nullptr;
  ev->queue = new std::shared_ptr<void>(q);
  Tcl_ThreadQueueEvent(q->thread, &ev->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(q->thread);
}

int Interp::queue_event_proc(Tcl_Event* ev, int flags) {
  // Posted work is serviced like file events. Tk services window events alone while it waits
  // inside its own calls (a toplevel being mapped waits for its MapNotify); work run there
  // could destroy the very window Tk is waiting on. Left in the queue, it runs at the next
  // full pass of the event loop (the main loop, update, vwait, tkwait, a dialog).
  if (!(flags & TCL_FILE_EVENTS)) return 0;
  auto* pe = reinterpret_cast<PostEvent*>(ev);
  auto q = std::static_pointer_cast<Queue>(*pe->queue);
  delete pe->queue;
  pe->queue = nullptr;
  Interp* owner = nullptr;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    q->event_pending = false;
    owner = q->alive ? q->owner : nullptr;
  }
  if (owner) owner->drain_queue();
  return 1;  // Tcl frees the event
}

void Interp::drain_queue() {
  // Take one batch at a time: work posted while running goes to the next event, so a
  // callable that posts again cannot starve the window events.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lk(queue_->mu);
    batch.swap(queue_->items);
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "background error: unknown C++ exception\n");
    }
  }
}

}  // namespace tk
