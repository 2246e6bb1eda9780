// The send button: checks, the way the send takes, the transfer progress window, one file to
// the class or to one machine, the end-to-end send by seat, and the single-machine worker's
// progress and result.
#include <chrono>
#include <mutex>
#include <thread>

#include "filesend/filesend.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "shell/print.h"
#include "studentlink/studentlink.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace filesend {

namespace fs = std::filesystem;

namespace {
const std::vector<std::string> kArial10 = {"Arial", "10"};

void hold(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

int ms_of(double s) { return static_cast<int>(s * 1000); }

// The progress window as a send on a worker thread writes it: each change is posted to the UI
// thread (a label text only when it differs from the last one, so a long file does not flood
// the queue).
class PostedProgress {
 public:
  PostedProgress(shell::UiHandle ui, tk::Interp& tcl, FileSend::ProgressWindow pw)
      : ui_(std::move(ui)), tcl_(tcl), pw_(std::move(pw)) {}
  void label(const std::string& text) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (text == last_) return;
      last_ = text;
    }
    tk::Interp* tcl = &tcl_;
    const std::string lbl = pw_.label;
    post([tcl, lbl, text] { tcl->try_call({lbl, "configure", "-text", text}); });
  }
  void bar(double percent) {
    tk::Interp* tcl = &tcl_;
    const std::string var = pw_.var;
    post([tcl, var, percent] { tcl->try_call({"set", var, percent}); });
  }
  // The label as the exchanges write it (notes are held on the worker thread).
  ProgressLabel exchange_label() {
    ProgressLabel l;
    l.show = [this](const std::string& t) { label(t); };
    l.hold = hold;
    return l;
  }
  void post(std::function<void()> fn) { ui_.post(std::move(fn)); }

 private:
  shell::UiHandle ui_;
  tk::Interp& tcl_;
  FileSend::ProgressWindow pw_;
  std::mutex mu_;
  std::string last_;
};

// How a student is named in the summary: the address and the student's name.
std::string machine_text(const std::vector<RosterEntry>& roster, const std::string& ip) {
  return ip + "（" + student_name_for(roster, ip) + "）";
}
}  // namespace

std::vector<RosterEntry> FileSend::roster_entries() {
  std::vector<RosterEntry> out;
  std::lock_guard<std::mutex> lk(app_.roster->mutex);
  for (auto& row : app_.roster->student_info) {
    if (!row) continue;
    out.push_back({row->get("学生机IP"), row->get("座位号"), row->get("姓名"), row->get("未签到"), row->get("换座原因")});
  }
  return out;
}

void FileSend::start_worker(std::function<void()> body) {
  std::lock_guard<std::mutex> lk(workers_mu_);
  workers_.emplace_back(std::move(body));
}

void FileSend::join_workers() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lk(workers_mu_);
    all.swap(workers_);
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

void FileSend::destroy(const std::string& window) {
  if (!window.empty()) app_.interp().try_call({"destroy", window});
}

void FileSend::leave_single_send_mode() {
  single_send_mode = false;
  single_send_target_ip.reset();
  single_send_target_computer_id.reset();
  set_send_button(true);
}

SendContext FileSend::send_context() {
  SendContext ctx;
  ctx.port = app_.options().file_transfer_port;
  ctx.timings = timings.exchange;
  ctx.guard = guard_.get();
  ctx.cancel = transfer_cancel_event;
  return ctx;
}

FileSend::ProgressWindow FileSend::open_progress_window() {
  auto& tcl = app_.interp();
  ProgressWindow pw;
  pw.window = tcl.child_path(".", "transfer");
  tcl("toplevel", pw.window);
  tcl("wm", "title", pw.window, "文件传输进度");
  tcl("wm", "geometry", pw.window, "500x120");
  tcl.try_call({"wm", "attributes", pw.window, "-topmost", 1});
  tk::keep_above_main(tcl, pw.window);
  transfer_cancel_event = std::make_shared<CancelFlag>();
  CancelRef flag = transfer_cancel_event;
  tcl("wm", "protocol", pw.window, "WM_DELETE_WINDOW", tcl.callback([flag] {
        try {
          flag->set();
        } catch (...) {
        }
      }));
  pw.label = pw.window + ".label";
  tcl("label", pw.label, "-text", "准备传输...", "-font", kArial10, "-width", 40);
  tcl("pack", pw.label, "-pady", 10);
  pw.var = "filesend_progress_" + std::to_string(++counter_);
  tcl.set_var(pw.var, 0.0);
  pw.bar = pw.window + ".bar";
  tcl("ttk::progressbar", pw.bar, "-variable", pw.var, "-maximum", 100, "-length", 480, "-mode", "determinate");
  tcl("pack", pw.bar, "-pady", 10);
  progress = pw;
  return pw;
}

void FileSend::_on_progress_close() {
  try {
    if (transfer_cancel_event) transfer_cancel_event->set();
  } catch (...) {
  }
}

void FileSend::send_files() {
  auto& tcl = app_.interp();
  ProgressWindow pw;
  bool have_progress = false;
  try {
    const std::string source_path = tcl.exists(folder_label) ? tcl(folder_label, "cget", "-text") : "";
    std::error_code ec;
    auto raise_window = [&] {
      if (send_window_open()) {
        tcl.try_call({"raise", send_window});
        tcl.try_call({"focus", "-force", send_window});
      }
    };
    if (source_path.empty() || !fs::exists(source_path, ec)) {
      tk::show_error(tcl, "错误", "请选择有效的源路径", send_window);
      raise_window();
      return;
    }
    const bool is_file = !fs::is_directory(source_path, ec);
    const bool is_folder = !is_file;
    const std::string dest_path = tcl.exists(dest_text) ? tcl(dest_text, "get") : "";
    if (dest_path.empty()) {
      tk::show_error(tcl, "错误", "请选择发送到学生机的位置", send_window);
      raise_window();
      return;
    }
    const std::string type = tcl.get_var(transfer_type);
    const bool is_single_send = single_send_mode && single_send_target_ip.has_value();
    const SendWay way = choose_send_way(is_file, is_single_send, type);
    if (way == SendWay::Refused) {
      tk::show_error(tcl, "错误", "请选择有效的源文件夹路径", send_window);
      return;
    }

    if (way == SendWay::FileToAll || way == SendWay::FileToOne) {
      destroy(send_window);
      pw = open_progress_window();
      have_progress = true;
      if (way == SendWay::FileToAll)
        send_one_file_to_all(source_path, dest_path, pw);
      else
        send_one_file_to_one(source_path, dest_path, pw);
      return;
    }

    // A folder: the send options, read while the window is still open.
    std::string seat_from_text, seat_to_text;
    if (tcl.exists(seat_id_from)) {
      seat_from_text = tcl(seat_id_from, "get");
      seat_to_text = tcl(seat_id_to, "get");
    }
    auto spin_text = [&](const std::string& w) -> std::optional<std::string> {
      if (!tcl.exists(w)) return std::nullopt;
      return tcl(w, "get");
    };
    NameOptions names;
    auto sid = read_int_pair(spin_text(student_id_from), spin_text(student_id_to), {1, 8});
    names.student_id_from = sid.first;
    names.student_id_to = sid.second;
    auto special = read_int_pair(spin_text(special_char_from), spin_text(special_char_to), {-3, -1});
    names.special_from = special.first;
    names.special_to = special.second;
    if (tcl.var_exists(remove_student_id))
      names.remove_student_id = text::parse_int(tcl.get_var(remove_student_id)).value_or(0) != 0;
    if (tcl.var_exists(remove_special_chars))
      names.remove_special_chars = text::parse_int(tcl.get_var(remove_special_chars)).value_or(0) != 0;

    destroy(send_window);
    pw = open_progress_window();
    have_progress = true;

    if (way == SendWay::FolderToOne) {
      auto params = std::make_shared<SingleSendParams>();
      params->source_path = source_path;
      params->target_ip = *single_send_target_ip;
      params->target_computer_id = single_send_target_computer_id.value_or("");
      params->dest_path = dest_path;
      params->transfer_type = type;
      params->seat_id_from_val = seat_from_text;
      params->seat_id_to_val = seat_to_text;
      params->names = names;
      params->is_file = is_file;
      params->is_folder = is_folder;
      params->progress_queue = std::make_shared<SingleSendQueue>();
      params->transfer_cancel_event = transfer_cancel_event;
      params->roster = roster_entries();
      tcl.try_call({pw.label, "configure", "-text", "正在准备传输..."});
      tcl.try_call({"update", "idletasks"});
      SendContext files = send_context();
      ArchiveLink link = archive_link.value_or(ArchiveLink::from_constants(app_.options().file_transfer_port));
      const fs::path temp_parent = archive_temp_parent;
      start_worker([params, files, link, temp_parent] { _single_send_transfer_worker(*params, files, link, temp_parent); });
      auto queue = params->progress_queue;
      tcl.after(timings.first_poll_ms, [this, pw, queue, params] { _update_single_send_progress(pw, queue, params); });
      return;
    }
    if (way == SendWay::FolderToAll) {
      destroy(pw.window);
      _start_broadcast_transfer(source_path, dest_path);
      return;
    }
    end_to_end_stage(source_path, dest_path, seat_from_text, seat_to_text, names, pw);
  } catch (const std::exception& e) {
    const std::string message = std::string("传输过程中发生错误: ") + e.what();
    if (have_progress && tcl.exists(pw.window)) {
      try {
        tk::show_error(tcl, "错误", message, pw.window);
        tcl("destroy", pw.window);
      } catch (const std::exception& e2) {
        shell::print(std::string("显示错误消息框时出错: ") + e2.what());
        destroy(pw.window);
      }
    } else {
      tk::show_error(tcl, "错误", message, send_window);
    }
    std::fprintf(stderr, "Traceback: %s\n", e.what());
    set_send_button(true);
  }
}

void FileSend::send_one_file_to_all(const std::string& source_path, const std::string& dest_path,
                                    const ProgressWindow& pw) {
  auto& tcl = app_.interp();
  const std::vector<RosterEntry> roster = roster_entries();
  std::vector<std::string> all_ips;
  for (auto& r : roster)
    if (!r.ip.empty()) all_ips.push_back(r.ip);
  // An address on two rows is one machine: it gets the file once.
  all_ips = distinct(all_ips);
  if (all_ips.empty()) {
    tk::show_info(tcl, "提示", "未找到学生机信息,请先导入学生信息", pw.window);
    destroy(pw.window);
    set_send_button(true);
    return;
  }
  std::vector<std::string> online;
  {
    std::lock_guard<std::mutex> lk(app_.studentlink->status_mutex);
    auto& status = app_.studentlink->computer_connectivity_status;
    for (auto& ip : all_ips) {
      auto it = status.find(ip);
      if (it != status.end() && it->second) online.push_back(ip);
    }
  }
  if (online.empty()) {
    tk::show_info(tcl, "提示", "没有在线学生机，无法发送文件", pw.window);
    destroy(pw.window);
    set_send_button(true);
    return;
  }
  const SendContext base = send_context();
  const double final_display_s = timings.final_display_s;
  auto progress = std::make_shared<PostedProgress>(app_.ui_handle(), tcl, pw);
  start_worker([this, progress, base, pw, online, roster, source_path, dest_path, final_display_s] {
    const std::string file_name = fs::path(source_path).filename().string();
    const int total = static_cast<int>(online.size());
    int success_count = 0, fail_count = 0;
    std::vector<std::string> unconfirmed;
    const ProgressLabel label = progress->exchange_label();
    SendContext ctx = base;
    ctx.progress = &label;
    for (int n = 1; n <= total; ++n) {
      if (is_cancelled(ctx.cancel)) break;
      const std::string& ip = online[static_cast<std::size_t>(n - 1)];
      progress->bar(static_cast<double>(n) / total * 100);
      progress->label("正在发送: " + file_name + " 到 " + ip + " (" + std::to_string(n) + "/" + std::to_string(total) + ")");
      const SendResult r = filesend::send_file_over_network(ctx, source_path, ip, dest_path);
      if (r == SendResult::Confirmed) {
        ++success_count;
        progress->post([this, ip] { _mark_send_success_by_ip(ip); });
      } else if (r == SendResult::Unconfirmed) {
        unconfirmed.push_back(machine_text(roster, ip));
      } else {
        ++fail_count;
      }
    }
    progress->bar(100);
    std::string done = "传输完成 - 成功: " + std::to_string(success_count) + ", 失败: " + std::to_string(fail_count);
    if (!unconfirmed.empty()) done += ", 未确认: " + std::to_string(unconfirmed.size());
    progress->label(done);
    hold(final_display_s);
    const std::string summary = transfer_summary(success_count, fail_count, unconfirmed, {});
    progress->post([this, pw, summary] {
      destroy(pw.window);
      tk::show_info(app_.interp(), "传输完成", summary);
      set_send_button(true);
    });
  });
}

void FileSend::send_one_file_to_one(const std::string& source_path, const std::string& dest_path,
                                    const ProgressWindow& pw) {
  auto& tcl = app_.interp();
  const std::string target_ip = single_send_target_ip.value_or("");
  const std::string file_name = fs::path(source_path).filename().string();
  tcl.try_call({pw.label, "configure", "-text", "正在发送: " + file_name + " 到 " + target_ip});
  const SendContext base = send_context();
  const std::vector<RosterEntry> roster = roster_entries();
  const int close_ms = ms_of(timings.final_display_s);
  auto progress = std::make_shared<PostedProgress>(app_.ui_handle(), tcl, pw);
  start_worker([this, progress, base, pw, roster, source_path, target_ip, dest_path, close_ms] {
    const ProgressLabel label = progress->exchange_label();
    SendContext ctx = base;
    ctx.progress = &label;
    const SendResult r = filesend::send_file_over_network(ctx, source_path, target_ip, dest_path);
    const std::string who = "对IP地址为" + target_ip + "的学生" + student_name_for(roster, target_ip) + "发送文件";
    progress->bar(100);
    progress->post([this, pw, r, who, target_ip, close_ms] {
      auto& tcl = app_.interp();
      if (r == SendResult::Confirmed) {
        tcl.try_call({pw.label, "configure", "-text", "传输完成 - 成功"});
        _mark_send_success_by_ip(target_ip);
        tk::show_info(tcl, "发送成功", who + "成功", pw.window);
      } else if (r == SendResult::Unconfirmed) {
        tcl.try_call({pw.label, "configure", "-text", "传输完成 - 未确认"});
        tk::show_warning(tcl, "发送未确认", who + "未得到确认：学生端没有回复接收结果", pw.window);
      } else {
        tcl.try_call({pw.label, "configure", "-text", "传输完成 - 失败"});
        tk::show_error(tcl, "发送失败", who + "失败", pw.window);
      }
      tcl.after(close_ms, [this, pw] {
        destroy(pw.window);
        leave_single_send_mode();
      });
    });
  });
}

void FileSend::end_to_end_stage(const std::string& source_path, const std::string& dest_path,
                                const std::string& seat_from_text, const std::string& seat_to_text,
                                const NameOptions& names, const ProgressWindow& pw) {
  auto& tcl = app_.interp();
  auto from = text::parse_int(seat_from_text), to = text::parse_int(seat_to_text);
  if (!from || !to) {
    tk::show_error(tcl, "错误", "请输入有效的座位号字符范围", pw.window);
    destroy(pw.window);
    set_send_button(true);
    return;
  }
  std::int64_t seat_from = *from, seat_to = *to;
  if (seat_from > seat_to) std::swap(seat_from, seat_to);
  const std::vector<RosterEntry> roster = roster_entries();
  auto skipped = std::make_shared<std::vector<std::string>>();
  auto note_skipped = [skipped](const fs::path& entry, const std::string& why) {
    skipped->push_back(skipped_entry(entry.filename().string(), why));
  };
  auto groups = group_entries_by_machine(
      source_path, seat_from, seat_to, roster,
      [this](const std::string& seat) { return app_.studentlink->get_ip_by_computer_id(seat); }, note_skipped);
  if (groups.empty()) {
    tk::show_info(tcl, "提示", "未找到符合端对端发送条件的设备,请检查座位号字符范围设置和源目录内容", pw.window);
    destroy(pw.window);
    set_send_button(true);
    return;
  }
  const SendContext base = send_context();
  auto progress = std::make_shared<PostedProgress>(app_.ui_handle(), tcl, pw);
  start_worker([this, progress, base, pw, groups, roster, names, dest_path, skipped, note_skipped] {
    const int total_targets = static_cast<int>(groups.size());
    int success_count = 0, fail_count = 0;
    std::vector<std::string> unconfirmed;
    const ProgressLabel label = progress->exchange_label();
    SendContext ctx = base;
    ctx.progress = &label;
    ctx.on_skipped = note_skipped;  // this thread alone writes the list from here on
    auto counts = [&] { return "当前计数 - 成功: " + std::to_string(success_count) + ", 失败: " + std::to_string(fail_count); };
    for (int n = 1; n <= total_targets; ++n) {
      const auto& [target_ip, items] = groups[static_cast<std::size_t>(n - 1)];
      progress->bar(static_cast<double>(n) / total_targets * 100);
      if (is_cancelled(ctx.cancel)) break;
      bool ip_all_success = true;
      try {
        for (auto& item_path : items) {
          if (is_cancelled(ctx.cancel)) break;
          const std::string item_name = item_path.filename().string();
          progress->label("正在发送: " + item_name + " 到 " + target_ip);
          const SendResult result = filesend::send_path(ctx, item_path, target_ip, dest_path, names);
          if (result == SendResult::Confirmed) {
            ++success_count;
            shell::print("成功发送 " + item_name + " 到 " + target_ip + "," + counts());
          } else if (result == SendResult::Unconfirmed) {
            ip_all_success = false;
            unconfirmed.push_back(item_name + " → " + machine_text(roster, target_ip));
            shell::print("发送 " + item_name + " 到 " + target_ip + " 未得到确认," + counts());
          } else {
            ++fail_count;
            ip_all_success = false;
            shell::print("发送 " + item_name + " 到 " + target_ip + " 失败," + counts());
          }
        }
      } catch (const std::exception& e) {
        ++fail_count;
        ip_all_success = false;
        shell::print("向 " + target_ip + " 发送时出错: " + e.what());
        shell::print(counts());
      }
      if (ip_all_success) {
        const std::string ip = target_ip;
        progress->post([this, ip] { _mark_send_success_by_ip(ip); });
      }
    }
    shell::print("最终计数 - 成功: " + std::to_string(success_count) + ", 失败: " + std::to_string(fail_count));
    const std::string summary = transfer_summary(success_count, fail_count, unconfirmed, *skipped);
    progress->post([this, pw, summary] {
      auto& tcl = app_.interp();
      if (tcl.exists(pw.window)) {
        try {
          tk::show_info(tcl, "传输完成", summary, pw.window);
          tcl("destroy", pw.window);
        } catch (const std::exception& e) {
          shell::print(std::string("显示消息框或销毁进度窗口时出错: ") + e.what());
          destroy(pw.window);
        }
      }
      set_send_button(true);
    });
  });
}

void FileSend::_update_single_send_progress(const ProgressWindow& pw, std::shared_ptr<SingleSendQueue> queue,
                                            std::shared_ptr<SingleSendParams> params) {
  auto& tcl = app_.interp();
  try {
    while (auto ev = queue->get_nowait()) {
      if (ev->type == "progress") {
        tcl.try_call({"set", pw.var, ev->progress});
        tcl.try_call({pw.label, "configure", "-text", ev->message});
        tcl.try_call({"update", "idletasks"});
      } else if (ev->type == "complete") {
        tcl.try_call({"set", pw.var, 100});
        tcl.try_call({pw.label, "configure", "-text",
                      "传输完成 - 成功: " + std::to_string(ev->success_count) + ", 失败: " +
                          std::to_string(ev->fail_count)});
        tcl.try_call({"update", "idletasks"});
        std::string name;
        for (auto& r : params->roster)
          if (text::strip(r.ip) == ev->target_ip) {
            name = !r.name.empty() ? r.name : r.not_signed;
            break;
          }
        if (name.empty()) name = ev->target_seat && !ev->target_seat->empty() ? "座位号" + *ev->target_seat : "未知";
        const std::string kind = ev->transfer_type == "broadcast" || ev->is_folder ? "文件夹" : "文件";
        SingleSendEvent done = *ev;
        tcl.after(timings.complete_delay_ms, [this, pw, done, name, kind] { _complete_transfer(pw, done, name, kind); });
        return;
      } else if (ev->type == "error") {
        tk::show_error(tcl, "错误", ev->message, pw.window);
        destroy(pw.window);
        leave_single_send_mode();
        return;
      }
    }
    tcl.try_call({"update", "idletasks"});
    if (tcl.exists(pw.window))
      tcl.after(timings.poll_ms, [this, pw, queue, params] { _update_single_send_progress(pw, queue, params); });
  } catch (const std::exception& e) {
    shell::print(std::string("更新进度时出错: ") + e.what());
  }
}

void FileSend::_complete_transfer(const ProgressWindow& pw, const SingleSendEvent& done, const std::string& student_name,
                                  const std::string& kind_text) {
  auto& tcl = app_.interp();
  destroy(pw.window);
  const std::string who = "对IP地址为" + done.target_ip + "的学生" + student_name + "发送" + kind_text;
  const std::string notes = transfer_notes(done.unconfirmed, done.skipped);
  // Success, and the mark, mean that everything sent was confirmed.
  if (done.success_count > 0 && done.fail_count == 0 && done.unconfirmed.empty()) {
    _mark_send_success_by_ip(done.target_ip);
    tk::show_info(tcl, "发送成功", who + "成功" + notes);
  } else if (done.fail_count == 0 && !done.unconfirmed.empty()) {
    tk::show_warning(tcl, "发送未确认", who + "未得到确认" + notes);
  } else {
    tk::show_error(tcl, "发送失败", who + "失败" + notes);
  }
  leave_single_send_mode();
}

}  // namespace filesend
