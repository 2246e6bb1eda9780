// Console start-up: print filter, console window, constants, single-instance guard, main
// window, control ball, main loop.
#include <cstdio>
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

// The second console's only window: the error box, then exit code 1.
void refuse_second_instance() {
  const char* msg = "程序已经在运行中！";
  try {
    tk::Interp interp(true, "tavrel");
    interp("wm", "withdraw", ".");
    tk::show_error(interp, "错误", msg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (%s)\n", msg, e.what());
  }
  platform::exit_process(1);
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
  try {
    auto root = std::make_unique<tk::Interp>(true, argv.empty() ? std::string("tavrel") : argv[0]);
    auto app = std::make_unique<ComputerLabLayout>(*root);
    std::string icon_path = (platform::program_folder() / "ico" / "1.ico").string();
    app->floating_ball = std::make_unique<broadcast::FloatingBall>(*app, icon_path);
    root->mainloop();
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
