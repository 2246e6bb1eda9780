// Console start-up: print filter, console window, constants, single-instance guard, main
// window, control ball, main loop.
#include <fcntl.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "broadcast/floating_ball.h"
#include "broadcast/tune.h"
#include "net/socket.h"
#include "platform/console_window.h"
#include "platform/program.h"
#include "platform/single_instance.h"
#include "proxy/idna.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "shell/print.h"
#include "shell/startup.h"
#include "text/env.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace shell {

namespace {

platform::ConsoleWindow g_console;

// The second console's only window: the error box, then exit code 1. On the virtual display
// that ./run.sh started because there was none (it names that display in
// TAVREL_VIRTUAL_DISPLAY), nobody could see the box or close it: the refusal goes to standard
// error instead, and ./run.sh ends with the exit code.
void refuse_second_instance() {
  const char* msg = "程序已经在运行中！";
  const char* virtual_display = std::getenv("TAVREL_VIRTUAL_DISPLAY");
  const char* display = std::getenv("DISPLAY");
  if (virtual_display && display && *display && std::strcmp(virtual_display, display) == 0) {
    std::fprintf(stderr, "%s\n", msg);
    std::fflush(stderr);
    platform::exit_process(1);
  }
  try {
    tk::Interp interp(true, "tavrel");
    interp("wm", "withdraw", ".");
    tk::show_error(interp, "错误", msg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (%s)\n", msg, e.what());
  }
  platform::exit_process(1);
}

// SIGTERM (the desktop session ending, ./run.sh stopping the console it started), SIGINT and
// SIGHUP (Ctrl+C, the terminal closed; unless they were ignored at start) close the console as
// its close button does: the settings are saved, the proxy and the broadcast wound down. The
// handler only writes to a pipe; the UI thread reads it through a Tcl file handler.
int g_close_pipe[2] = {-1, -1};

extern "C" void on_close_signal(int) {
  const int saved = errno;
  const char c = 1;
  [[maybe_unused]] auto n = ::write(g_close_pipe[1], &c, 1);
  errno = saved;
}

// From the guard on: a signal that comes while the main window is being built waits in the
// pipe until the main loop runs.
void catch_close_signals() {
  if (::pipe2(g_close_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_close_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  for (int sig : {SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
  }
}

void close_on_signals(ComputerLabLayout& app) {
  if (g_close_pipe[0] < 0) return;
  Tcl_CreateFileHandler(
      g_close_pipe[0], TCL_READABLE,
      [](ClientData data, int) {
        char buf[16];
        while (::read(g_close_pipe[0], buf, sizeof buf) > 0) {
        }
        static_cast<ComputerLabLayout*>(data)->_on_main_window_close();
      },
      &app);
}

void stop_closing_on_signals() {
  if (g_close_pipe[0] < 0) return;
  std::signal(SIGTERM, SIG_DFL);
  Tcl_DeleteFileHandler(g_close_pipe[0]);
}

}  // namespace

int run_console_mode(const std::vector<std::string>& argv) {
  // C1-C4: libraries, warnings, the print filter, the helpers.
  install_print_filter();
  net::ignore_sigpipe();

  // C5: the console window (there is none on this desktop; the title is kept).
  try {
    bool show = env::_js_env_flag("SB_SHOW_CONSOLE", false);
    bool topmost = env::_js_env_flag("SB_CONSOLE_TOPMOST", false);
    g_console.set_title(console_title(show, platform::host_name()));
    if (g_console.handle() != 0) {
      if (show) {
        g_console.show();
        if (topmost) g_console.make_topmost();
      } else {
        g_console.hide();
      }
    }
  } catch (...) {
  }

  // C6: constants, the tuning file, the resolver's name encoder.
  try {
    load_constants();
    try {
      broadcast::_sb_load_tune_from_ini();
    } catch (...) {
    }
    proxy::_sb_warm_idna();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start-up failed: %s\n", e.what());
    return 1;
  }

  // C8: one console per machine.
  platform::SingleInstanceGuard guard(MUTEX_NAME);
  if (guard.acquire() == platform::SingleInstanceGuard::Outcome::AlreadyRunning) {
    refuse_second_instance();
    return 1;
  }

  // C9-C13: the main window, the application, the control ball, the main loop. A failure here
  // is reported (the teacher would otherwise see the program vanish without a word).
  int code = 0;
  catch_close_signals();
  try {
    auto root = std::make_unique<tk::Interp>(true, argv.empty() ? std::string("tavrel") : argv[0]);
    auto app = std::make_unique<ComputerLabLayout>(*root);
    std::string icon_path = (platform::program_folder() / "ico" / "1.ico").string();
    app->floating_ball = std::make_unique<broadcast::FloatingBall>(*app, icon_path);
    close_on_signals(*app);
    root->mainloop();
    stop_closing_on_signals();
    app.reset();
    root.reset();
  } catch (const std::exception& e) {
    _original_print({std::string("控制台启动失败: ") + e.what()}, PrintOptions{" ", "\n", stderr, true});
    code = 2;
  }
  // C14.
  guard.release();
  platform::exit_process(code);
  return code;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (is_worker_mode(args)) return run_worker_mode(args);
  return run_console_mode(args);
}

}  // namespace shell
