// The student link on the application: servers, sign-in steps on the roster and the seat
// canvas, commands to student machines, probes and seat outlines.
#include "studentlink/studentlink.h"

#include <condition_variable>
#include <cstdio>
#include <thread>

#include "records/records.h"
#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "shell/print.h"
#include "homework/homework.h"
#include "studentlink/signin_protocol.h"
#include "studentlink/signin_queue.h"
#include "studentlink/signin_server.h"
#include "studentlink/status_server.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace studentlink {

// Background threads that use this object; the owner's end stops them (their pauses and
// connections end) and waits for them.
struct ThreadCount : std::enable_shared_from_this<ThreadCount> {
  // Guards `running` and `stopping`. `stop` is signalled and waited on without it, so a pausing
  // thread never holds up a spawn.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool stopping = false;
  StopSignal stop;
  // Sleeps `s` seconds; false when the owner is going.
  bool pause(double s) { return stop.pause(s); }
  // Runs `fn` on a detached thread counted in `running`. The count rises here, before the thread
  // exists, so `wait_all` cannot miss a thread that has yet to run its first step. An exception
  // from the work is swallowed, because one leaving a thread would end the program.
  template <class F>
  void spawn(F fn) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) return;  // the owner is going: nothing new starts
      ++running;
    }
    try {
      // The count outlives the thread's last step; what the work holds goes before it is told.
      std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
        try {
          // Moved into this inner scope so that the captures are destroyed before `running` drops.
          // Otherwise `wait_all` could return while they still refer to the owner.
          auto work = std::move(fn);
          work();
        } catch (...) {
        }
        std::lock_guard<std::mutex> lk(self->mu);
        --self->running;
        self->cv.notify_all();
      }).detach();
    } catch (...) {
      // The thread could not be created, so its count is taken back; otherwise `wait_all` would
      // wait forever.
      std::lock_guard<std::mutex> lk(mu);
      --running;
      cv.notify_all();
    }
  }
  // Must not be called from a spawned thread, which would wait for its own count to fall.
  void wait_all() {
    {
      std::lock_guard<std::mutex> lk(mu);
      // A spawn that took the lock earlier is already counted and a later one starts nothing, so
      // from here `running` can only fall.
      stopping = true;
    }
    // Comes before the wait so that pausing threads wake at once instead of sleeping out their
    // gap.
    stop.stop();
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return running == 0; });
  }
};

namespace {

// Sends one text on the control port and prints the operation's line.
void send_control(const std::string& ip, int port, const std::string& command, double timeout_s,
                  const std::string& ok_line, const std::string& fail_line) {
  // The result tests true on failure. Both outcomes are only printed, so callers carry on the same
  // way after either.
  net::IoError e = send_one_command(ip, port, command, timeout_s);
  if (e)
    shell::print(fail_line + (e.status == net::Status::Timeout ? std::string("timed out") : e.message));
  else
    shell::print(ok_line + ip);
}

// The whole open-window delivery and its summary box, on copies only. Once `stop` is given
// the delivery ends and no box is shown.
void run_open_window_delivery(const std::vector<std::string>& ip_list, bool is_temp_sign_in, int port,
                              const DeliveryTimings& timings, const shell::UiHandle& ui, tk::Interp* interp,
                              StopSignal* stop) {
  DeliveryResult r = deliver_open_window(ip_list, is_temp_sign_in, port, timings, stop);
  if (r.targets.empty() || stop->stopped()) return;
  try {
    // The summary text is built on this thread and moved into the posted call, so the UI thread
    // only shows the box. `interp` is a bare pointer and must still be valid when that call runs.
    ui.post([interp, summary = delivery_summary(r)] { tk::show_info(*interp, "签到命令下发结果", summary); });
  } catch (...) {
  }
}

}  // namespace

StudentLink::StudentLink(shell::ComputerLabLayout& app)
    : app_(app), ui_(std::make_unique<shell::UiHandle>(app.ui_handle())), threads_(std::make_shared<ThreadCount>()) {
  SignInQueue::Hooks hooks;
  // This hook holds its own copy of the UI handle, while the ones below reach the application
  // through `this`.
  hooks.post = [ui = *ui_](std::function<void()> fn) { ui.post(std::move(fn)); };
  hooks.post_later = [this](std::function<void()> fn, int ms) { app_.interp().after(ms, std::move(fn)); };
  hooks.save_busy = [this] { return app_.roster->is_saving(); };
  hooks.save = [this] { app_.roster->save_updated_info(); };
  hooks.note_activity = [this] { app_.records->note_sign_in_activity(); };
  // Created here and not with the servers, so `stop` and the sign-in methods can use it without a
  // null test even when no server was started.
  signin_queue_ = std::make_unique<SignInQueue>(std::move(hooks));
  probe_port = app.options().status_port;
}

// Work on the servers and threads captures `this`, so it has to end before the members are
// destroyed.
StudentLink::~StudentLink() { stop(); }

void StudentLink::stop() {
  // Waiting sign-ins are answered, the servers stop, the deliveries, commands and probes end.
  signin_queue_->stop(std::string(kReplyErrorPrefix) + "教师端正在退出");
  // The queue is stopped first because connection threads may be blocked in `submit` for up to
  // `sign_in_wait_s`, 30 seconds by default. The reset pointers stay null, so the port getters
  // then return 0 and a second call has no server left to stop.
  signin_server_.reset();
  status_server_.reset();
  threads_->wait_all();
}

// ---------------------------------------------------------------------------------------------
// Servers

void StudentLink::start_status_receiver() {
  // The homework worker starts before the server thread exists.
  app_.homework->_start_homework_worker();
  const auto& c = shell::constants();
  StatusServer::Options o;
  o.port = app_.options().status_port;
  o.max_workers = c.STATUS_SERVER_MAX_WORKERS;
  o.max_per_address = c.STATUS_SERVER_MAX_PER_IP;
  StatusServer::Handlers h;
  h.on_status = [this](const std::string& ip, bool connected) { record_status(ip, connected); };
  const auto program = app_.program_folder();
  // The folder is captured by value, so the reply needs nothing from the application object on the
  // server's thread.
  h.settings_json = [program] { return homework::homework_settings_reply(program); };
  // Ownership of the connection passes to the homework queue with the move; the handler must not
  // use `conn` afterwards.
  h.on_submit = [this](net::Socket conn, const std::string& initial) {
    app_.homework->_enqueue_homework_submit(std::move(conn), initial);
  };
  status_server_ = std::make_unique<StatusServer>(o, std::move(h));
  status_server_->start();
}

void StudentLink::start_tcp_server() {
  const auto& c = shell::constants();
  SignInServer::Options o;
  o.port = app_.options().main_server_port;
  o.backlog = c.STUDENT_SERVER_BACKLOG;
  o.io_timeout_s = c.STUDENT_SERVER_RECV_TIMEOUT;
  o.max_workers = c.STUDENT_SERVER_MAX_WORKERS;
  o.max_per_address = c.STUDENT_SERVER_MAX_PER_IP;
  // The teacher's address is chosen once on the UI thread before the server starts.
  const std::string ip = app_.server_ip;
  // The callback holds a copy, so a later change of `server_ip` does not reach a server already
  // started.
  o.bind_ip = [ip] { return ip; };
  // Each connection takes a file descriptor, so the limit is raised before the server accepts any.
  net::raise_fd_limit();
  signin_server_ = std::make_unique<SignInServer>(
      o, [this](const std::string& request, const std::string& peer) { return answer_sign_in_request(request, peer); });
  signin_server_->start();
}

// Returns 0 at once before the start or after `stop`; otherwise it may block for up to
// `timeout_s`.
int StudentLink::sign_in_server_port(double timeout_s) {
  return signin_server_ ? signin_server_->wait_listening(timeout_s) : 0;
}

int StudentLink::status_server_port(double timeout_s) {
  return status_server_ ? status_server_->wait_listening(timeout_s) : 0;
}

void StudentLink::record_status(const std::string& ip, bool connected) {
  {
    std::lock_guard<std::mutex> lk(status_mutex);
    // An address is added once, at its first connected report, and a later disconnected report
    // leaves it in the list. Only the map follows the current state.
    if (connected && std::find(shutdown_ip_list.begin(), shutdown_ip_list.end(), ip) == shutdown_ip_list.end())
      shutdown_ip_list.push_back(ip);
    computer_connectivity_status[ip] = connected;
  }
  // The roster lock is confined to this block because `get_seat_by_ip` takes the same
  // non-recursive mutex; calling it with the lock held would deadlock. `status_mutex` is already
  // released too, so the two locks are never nested here.
  bool has_roster;
  {
    std::lock_guard<std::mutex> lk(app_.roster->mutex);
    has_roster = !app_.roster->student_info.empty();
  }
  if (!has_roster) return;
  if (auto seat = get_seat_by_ip(ip)) ui_->post([this, id = *seat, connected] { _update_computer_color(id, connected); });
}

// ---------------------------------------------------------------------------------------------
// Lookups and sign-ins

std::string StudentLink::get_student_info_by_ip(const std::string& ip) {
  std::lock_guard<std::mutex> lk(app_.roster->mutex);
  // The result is a string of its own, complete before the lock is released, so the caller holds
  // nothing that points into the roster.
  return student_info_by_ip(app_.roster->student_info, ip);
}

std::optional<std::string> StudentLink::get_ip_by_computer_id(const std::string& computer_id) {
  std::lock_guard<std::mutex> lk(app_.roster->mutex);
  return ip_by_computer_id(app_.roster->student_info, computer_id);
}

std::optional<std::string> StudentLink::get_seat_by_ip(const std::string& ip) {
  std::lock_guard<std::mutex> lk(app_.roster->mutex);
  return seat_by_ip(app_.roster->student_info, ip);
}

// Runs on a connection thread of the sign-in server. Lookups are answered directly under the
// roster lock, while both kinds of sign-in block until the queue replies. A lookup of another
// machine's address gets the same reply as an empty request.
std::string StudentLink::answer_sign_in_request(const std::string& request, const std::string& peer_ip) {
  SignInRequest r = parse_sign_in_request(request);
  switch (r.kind) {
    case SignInRequest::Kind::Empty: return kReplyNotFound;
    case SignInRequest::Kind::Malformed: return kReplyBadFormat;
    // A machine learns only its own seat.
    case SignInRequest::Kind::Lookup: return r.address == peer_ip ? get_student_info_by_ip(r.address) : kReplyNotFound;
    // The sign-in is tied to the connection's peer address; a normal request supplies only the
    // name.
    case SignInRequest::Kind::Normal: return process_normal_sign_in(r.name, peer_ip);
    case SignInRequest::Kind::Transfer: return process_transfer_sign_in(r.name, r.reason, r.address, peer_ip);
  }
  return kReplyBadFormat;
}

void StudentLink::paint_seat(const std::string& seat_id, const std::string& name, const std::string& time_of_day,
                             const std::string& fill) {
  auto& seats = *app_.seatmap;
  // A roster seat with no text item on the current map is skipped, and the sign-in itself still
  // stands.
  if (!seats.computer_texts.get(seat_id)) return;
  seats.paint_seat(seat_id, name, time_of_day, fill);
}

// Hands the step to the queue and blocks for the reply, so call it off the UI thread, which has to
// run that step. The lambda copies its strings because the wait can time out and return while the
// step is still pending.
std::string StudentLink::process_normal_sign_in(const std::string& student_name, const std::string& peer_ip) {
  return signin_queue_->submit(
      [this, student_name, peer_ip] {
        SignInOutcome o;
        {
          std::lock_guard<std::mutex> lk(app_.roster->mutex);
          o = apply_normal_sign_in(app_.roster->student_info, student_name, peer_ip, sign_in_stamp());
        }
        // Painting comes after the roster lock is released, so canvas work does not hold up
        // lookups on other threads. `o` carries copies of all that it needs.
        for (auto& p : o.paints) paint_seat(p.seat_id, p.name, p.time_of_day, p.fill);
        return SignInQueue::StepResult{o.reply, o.applied};
      },
      sign_in_wait_s, std::string(kReplyErrorPrefix) + "等待签到处理超时");
}

// Works like the normal sign-in, but passes on both the address named in the request and the
// connection's peer, leaving `apply_transfer_sign_in` to weigh them.
std::string StudentLink::process_transfer_sign_in(const std::string& student_name, const std::string& reason,
                                                  const std::string& student_ip, const std::string& peer_ip) {
  return signin_queue_->submit(
      [this, student_name, reason, student_ip, peer_ip] {
        SignInOutcome o;
        {
          std::lock_guard<std::mutex> lk(app_.roster->mutex);
          o = apply_transfer_sign_in(app_.roster->student_info, student_name, reason, student_ip, peer_ip,
                                     sign_in_stamp());
        }
        // One step may repaint several seats, so the outcome carries a list.
        for (auto& p : o.paints) paint_seat(p.seat_id, p.name, p.time_of_day, p.fill);
        return SignInQueue::StepResult{o.reply, o.applied};
      },
      sign_in_wait_s, std::string(kReplyErrorPrefix) + "等待签到处理超时");
}

// ---------------------------------------------------------------------------------------------
// Open-window delivery

void StudentLink::start_student_sign_in() {
  std::vector<std::string> ips;
  for (const auto& row : app_.roster->student_info) {
    if (!row) continue;
    // Addresses of blanks alone are left out. Duplicates stay in, and the printed count includes
    // them.
    std::string ip = text::strip(row->get("学生机IP"));
    if (!ip.empty()) ips.push_back(ip);
  }
  if (ips.empty()) {
    tk::show_warning(app_.interp(), "无学生信息", "请先导入学生信息.xlsx文件");
    return;
  }
  shell::print("[签到下发] 开始向 " + std::to_string(ips.size()) + " 台学生机下发\"启动学生端签到\"命令");
  // When stdout is not a terminal it is usually block buffered; the flush makes the line appear
  // before the delivery starts.
  std::fflush(stdout);
  start_open_window_delivery(ips, false);
}

// Blocks until the delivery ends. It shares the stop signal with the spawned threads, so `stop`
// also cuts short a call made from a thread outside the count.
void StudentLink::_send_open_window_command(const std::vector<std::string>& ip_list, bool is_temp_sign_in) {
  run_open_window_delivery(ip_list, is_temp_sign_in, app_.options().student_command_port, signin_timings, *ui_,
                           &app_.interp(), &threads_->stop);
}

void StudentLink::start_open_window_delivery(const std::vector<std::string>& ip_list, bool is_temp_sign_in) {
  // Captures no `this`: `t` keeps the stop signal alive, and the timings are fixed at the start,
  // so changing `signin_timings` affects only later deliveries.
  threads_->spawn([ips = ip_list, is_temp_sign_in, port = app_.options().student_command_port,
                   timings = signin_timings, ui = *ui_, interp = &app_.interp(), t = threads_] {
    run_open_window_delivery(ips, is_temp_sign_in, port, timings, ui, interp, &t->stop);
  });
}

void StudentLink::start_close_and_restart(const std::string& target_ip) {
  // Captures `this`, which stays valid because `stop` waits for the thread.
  threads_->spawn([this, ip = target_ip] { _send_close_and_restart(ip); });
}

// ---------------------------------------------------------------------------------------------
// Close-window and restart

void StudentLink::send_close_window_command(const std::string& target_ip) {
  send_control(target_ip, app_.options().student_control_port, "关闭窗口", 3.0, "已发送关闭窗口命令到 ",
               "发送关闭窗口命令失败: ");
}

void StudentLink::send_restart_command(const std::string& target_ip) {
  send_control(target_ip, app_.options().student_control_port, "重启学生端", 3.0, "已发送重启学生端命令到 ",
               "发送重启学生端命令失败: ");
}

// Sends the close, pauses two seconds, then sends the restart. The restart goes out even when the
// close failed, since `send_control` only prints that.
void StudentLink::_send_close_and_restart(const std::string& target_ip) {
  const int port = app_.options().student_control_port;
  send_control(target_ip, port, "关闭窗口", 2.0, "[换座] 已发送关闭窗口命令到 ", "[换座] 发送关闭窗口命令失败: ");
  if (!threads_->pause(2.0)) return;  // the console is going
  send_control(target_ip, port, "重启学生端", 3.0, "已发送重启学生端命令到 ", "发送重启学生端命令失败: ");
}

// ---------------------------------------------------------------------------------------------
// Seat outlines

void StudentLink::_update_computer_color(const std::string& computer_id, bool is_connected) {
  auto& seats = *app_.seatmap;
  auto& tcl = app_.interp();
  const std::string colour = is_connected ? "green" : "black";
  const int* rect = seats.computer_rects.get(computer_id);
  if (!rect) {
    // The parse only tests that the id is a number; the retry uses the form `seat_id_of` gives,
    // the same one the roster lookups compare with.
    if (auto n = text::parse_int(computer_id)) rect = seats.computer_rects.get(seatmap::seat_id_of(computer_id));
  }
  try {
    if (rect) {
      tcl(seats.canvas, "itemconfigure", *rect, "-outline", colour, "-width", 2);
      tcl("update", "idletasks");
      // The outline is read back, and if it did not take, it is set once more with a full update.
      // Unlike "update idletasks", "update" also handles waiting events, so other UI callbacks can
      // run inside this call.
      if (tcl(seats.canvas, "itemcget", *rect, "-outline") != colour) {
        tcl(seats.canvas, "itemconfigure", *rect, "-outline", colour, "-width", 2);
        tcl("update");
      }
      return;
    }
    // A key written another way (" 5", "005" ...).
    auto pad2 = [](std::string s) { return s.size() < 2 ? std::string(2 - s.size(), '0') + s : s; };
    // Last resort, first match wins. The id " 5" strips to "5" and matches a key "5"; the id "5"
    // pads to "05" and matches a key "05". Texts of two or more characters are not padded. With no
    // match nothing is drawn.
    const std::string want = text::strip(computer_id);
    for (auto& [key, item] : seats.computer_rects)
      if (text::strip(key) == want || pad2(key) == pad2(computer_id)) {
        tcl(seats.canvas, "itemconfigure", item, "-outline", colour, "-width", 2);
        tcl("update", "idletasks");
        return;
      }
  } catch (const std::exception&) {
    // a canvas being rebuilt: the next report sets the outline again
  }
}

// ---------------------------------------------------------------------------------------------
// Connectivity probes (nothing in the console starts them)

void StudentLink::start_connectivity_checker() {
  // The first round starts at once and the next follows five seconds after the round has launched
  // its probes, not after they finish. A failed round is printed and the loop goes on.
  threads_->spawn([this] {
    do {
      try {
        _check_all_computers_connectivity();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
    } while (threads_->pause(5.0));
  });
}

void StudentLink::_check_all_computers_connectivity() {
  std::vector<std::string> ips;
  {
    std::lock_guard<std::mutex> lk(app_.roster->mutex);
    for (const auto& row : app_.roster->student_info) {
      if (!row) continue;
      std::string ip = text::strip(row->get("学生机IP"));
      // Exactly three dots is a rough test for a dotted IPv4 address; host names without dots and
      // IPv6 addresses are skipped.
      if (ip.empty() || std::count(ip.begin(), ip.end(), '.') != 3) continue;
      if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    }
  }
  for (std::size_t i = 0; i < ips.size(); ++i) {
    threads_->spawn([this, ip = ips[i]] { _check_single_computer_by_ip(ip); });
    // Pauses after every twenty probes so they do not all connect at once, but not after the last:
    // 45 addresses pause after 20 and 40, while 40 pause only after 20.
    if ((i + 1) % 20 == 0 && i + 1 < ips.size() && !threads_->pause(0.1)) return;
  }
}

void StudentLink::_check_single_computer_by_ip(const std::string& ip) {
  // The probe can block for its timeouts, so it runs before any lock is taken.
  const bool ok = probe_student(ip, probe_port, 1.5, 1.5);
  {
    std::lock_guard<std::mutex> lk(status_mutex);
    computer_connectivity_status[ip] = ok;
  }
  bool has_roster;
  {
    std::lock_guard<std::mutex> lk(app_.roster->mutex);
    has_roster = !app_.roster->student_info.empty();
  }
  if (!has_roster) return;
  if (auto seat = get_seat_by_ip(ip))
    ui_->post([this, id = *seat, ip] {
      bool flag;
      {
        std::lock_guard<std::mutex> lk(status_mutex);
        // Read again when the UI thread gets here, so a status report that arrived after the probe
        // decides the colour.
        flag = computer_connectivity_status[ip];
      }
      _update_computer_color(id, flag);
    });
}

void StudentLink::_check_single_computer(const std::string& computer_id, const std::string& ip) {
  const bool ok = probe_student(ip, probe_port, 1.0, 1.0);
  bool changed;
  {
    std::lock_guard<std::mutex> lk(status_mutex);
    auto it = computer_connectivity_status.find(ip);
    // A first result counts as a change: with no entry yet, a failed probe still posts the black
    // outline. Comparing and storing under one lock keeps another writer from slipping in between.
    changed = it == computer_connectivity_status.end() || it->second != ok;
    computer_connectivity_status[ip] = ok;
  }
  if (changed) ui_->post([this, computer_id, ok] { _update_computer_color(computer_id, ok); });
}

}  // namespace studentlink
