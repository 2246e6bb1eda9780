// A thin C++ layer over the Tcl/Tk C API.
//
// Rules this layer keeps for every caller:
// - Commands are called word by word (Tcl_EvalObjv): each value is its own Tcl_Obj, so a
//   student name such as "[exec rm -rf ~]" is only ever text. No script is built by joining
//   outside text; the few scripts this program evaluates are fixed texts of its own.
// - C++ callbacks never let an exception into Tcl: it becomes a Tcl error, which for bindings
//   and timers goes to the background error handler and from there to stderr.
// - Only the thread that made the interpreter touches it. Other threads hand work over with
//   post() (one thread-safe queue drained by a Tcl event source).
#pragma once

#include <tcl.h>

#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tk {

struct TclError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One word of a Tcl command. Built implicitly from text and numbers; a list of texts becomes
// a proper Tcl list.
class Arg {
 public:
  Arg(const std::string& s);
  Arg(std::string_view s);
  Arg(const char* s);
  Arg(int v);
  Arg(long v);
  Arg(long long v);
  Arg(unsigned v);
  Arg(unsigned long v);
  Arg(double v);
  Arg(const std::vector<std::string>& list);
  Arg(Tcl_Obj* obj);  // takes a reference
  Arg(const Arg& o);
  Arg& operator=(const Arg& o);
  ~Arg();
  Tcl_Obj* obj() const { return obj_; }

 private:
  Tcl_Obj* obj_;
};

// Explicit boolean word ("1"/"0"): plain bool would be too easy to pass by mistake.
inline Arg flag(bool b) { return Arg(b ? 1 : 0); }

// The fields of a Tk event that handlers use (from the %-substitutions of a binding).
struct Event {
  std::string widget;  // %W
  int x = 0, y = 0;    // %x %y, relative to the widget
  int x_root = 0, y_root = 0;  // %X %Y
  std::string keysym;  // %K
  int delta = 0;       // %D (mouse wheel)
  int button = 0;      // %b
  int width = 0, height = 0;  // %w %h (Configure)
  std::string type;    // %T as a number text
};

using EventHandler = std::function<std::string(const Event&)>;  // "break" stops further bindings
using Command = std::function<std::string(const std::vector<std::string>&)>;

class Interp;

// A handle that any thread may keep and copy to hand work to the UI thread. It stays safe after
// the interpreter is gone: the work is then dropped.
class Poster {
 public:
  Poster() = default;
  void post(std::function<void()> fn) const;
  explicit operator bool() const { return static_cast<bool>(queue_); }

 private:
  friend class Interp;
  std::shared_ptr<void> queue_;
};

class Interp {
 public:
  // Makes a Tcl interpreter and, when `with_tk`, loads Tk on the display in $DISPLAY.
  // Throws TclError with Tk's own message (for example "no display name and no $DISPLAY
  // environment variable") when Tk cannot start.
  explicit Interp(bool with_tk = true, const std::string& argv0 = "tavrel");
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const { return interp_; }
  bool on_ui_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Calls one command word by word and returns its result. Throws TclError on failure.
  std::string call(std::initializer_list<Arg> words);
  std::string call(const std::vector<Arg>& words);
  template <class... A>
  std::string operator()(A&&... words) {
    return call({Arg(std::forward<A>(words))...});
  }
  // Like call() but reports failure as false (and the message in `err`) instead of throwing.
  bool try_call(std::initializer_list<Arg> words, std::string* result = nullptr, std::string* err = nullptr);
  // The result as a list of words.
  std::vector<std::string> call_list(std::initializer_list<Arg> words);

  // Evaluates a fixed script of the program's own. Never pass outside text here.
  std::string eval_script(const char* script);

  // Registers `fn` as a Tcl command and returns its name (a fresh one when `name` is empty).
  std::string command(Command fn, const std::string& name = "");
  void delete_command(const std::string& name);

  // Binds `sequence` on `tag` (a widget path, a class or "all"). With `add` the binding is
  // added after the existing ones instead of replacing them.
  void bind(const std::string& tag, const std::string& sequence, EventHandler handler, bool add = false);
  // A command for -command options: runs `fn` with no arguments.
  std::string callback(std::function<void()> fn);

  // Timers on the UI thread. Ids are Tk's "after#N" texts.
  std::string after(int ms, std::function<void()> fn);
  std::string after_idle(std::function<void()> fn);
  void after_cancel(const std::string& id);

  // Global variables.
  void set_var(const std::string& name, Arg value);
  std::string get_var(const std::string& name);
  bool var_exists(const std::string& name);
  // Runs `fn` after every write of the variable.
  void trace_write(const std::string& name, std::function<void()> fn);

  // A fresh widget path below `parent` (".w12", ".top.w13").
  std::string child_path(const std::string& parent, const std::string& stem = "w");

  void update();
  void update_idletasks();
  bool exists(const std::string& widget);  // winfo exists

  // Runs events until no Tk main window is left.
  void mainloop();
  // Runs events until `done` answers true or `timeout_ms` passes (tests). True when done.
  bool run_until(const std::function<bool()>& done, int timeout_ms);

  // Hands `fn` to the UI thread from any thread; it runs from the event loop, in posting order.
  void post(std::function<void()> fn);
  Poster poster() const;
  // The same, waiting for the result (never call it on the UI thread).
  template <class R>
  R post_and_wait(std::function<R()> fn) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut.get();
  }

  // The interpreter made on this thread most recently (the console has exactly one).
  static Interp* current();

 private:
  struct Queue;
  friend class Poster;
  static void post_to(const std::shared_ptr<Queue>& q, std::function<void()> fn);
  static int queue_event_proc(Tcl_Event* ev, int flags);
  void drain_queue();

  Tcl_Interp* interp_ = nullptr;
  std::thread::id thread_id_;
  Tcl_ThreadId tcl_thread_{};
  unsigned long counter_ = 0;
  std::shared_ptr<Queue> queue_;
};

}  // namespace tk
