// The whole-class archive transfer's window: the start checks, the progress window, and the
// pump that shows the worker's events, marks the seats and ends with the summary.
#include <algorithm>
#include <cstdio>

#include "filesend/filesend.h"
#include "shell/app.h"
#include "shell/print.h"
#include "studentlink/studentlink.h"
#include "tk/dialogs.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace filesend {

namespace {
const std::vector<std::string> kArial11 = {"Arial", "11"};
const std::vector<std::string> kArial10 = {"Arial", "10"};
}  // namespace

void FileSend::_start_broadcast_transfer(const std::string& source_path, const std::string& dest_path) {
  auto& tcl = app_.interp();
  std::vector<std::string> ips;
  for (auto& r : roster_entries())
    if (!r.ip.empty()) ips.push_back(r.ip);
  ips = distinct(ips);  // an address on two rows is one machine: one exchange
  if (ips.empty()) {
    tk::show_info(tcl, "提示", "未找到学生机信息,请先导入学生信息");
    set_send_button(true);
    return;
  }
  std::vector<std::string> online;
  int offline = 0;
  {
    std::lock_guard<std::mutex> lk(app_.studentlink->status_mutex);
    auto& status = app_.studentlink->computer_connectivity_status;
    for (auto& ip : ips) {
      auto it = status.find(ip);
      if (it != status.end() && it->second)
        online.push_back(ip);
      else
        ++offline;
    }
  }
  if (online.empty()) {
    tk::show_info(tcl, "提示", "没有在线学生机，无法发送文件。\n离线学生机数量: " + std::to_string(offline));
    set_send_button(true);
    return;
  }
  auto ctx = std::make_shared<BroadcastContext>();
  ctx->shared = std::make_shared<BroadcastShared>();
  const std::string n = std::to_string(++counter_);
  ctx->window = tcl.child_path(".", "broadcast");
  ctx->status_var = "filesend_bc_status_" + n;
  ctx->progress_var = "filesend_bc_progress_" + n;
  ctx->percent_var = "filesend_bc_percent_" + n;
  tcl("toplevel", ctx->window);
  tcl("wm", "title", ctx->window, "群发文件");
  tcl("wm", "geometry", ctx->window, "460x180");
  tcl.try_call({"wm", "attributes", ctx->window, "-topmost", 1});
  tk::keep_above_main(tcl, ctx->window);
  tcl("wm", "resizable", ctx->window, 0, 0);
  // Closing the window cancels the transfer: every connection is closed at once and the
  // summary follows.
  ctx->cancel = std::make_shared<CancelFlag>();
  std::weak_ptr<BroadcastContext> weak = ctx;
  auto cancel = window_command([this, weak] {
    if (auto c = weak.lock()) _cancel_broadcast(*c);
  });
  tcl("wm", "protocol", ctx->window, "WM_DELETE_WINDOW", cancel);
  tcl.set_var(ctx->status_var, "正在准备发送，请稍候...");
  tcl.set_var(ctx->progress_var, 0);
  tcl.set_var(ctx->percent_var, "总体进度：0.00%");
  tcl("label", ctx->window + ".status", "-textvariable", ctx->status_var, "-font", kArial11);
  tcl("pack", ctx->window + ".status", "-pady", std::vector<std::string>{"20", "5"});
  tcl("ttk::progressbar", ctx->window + ".bar", "-length", 420, "-maximum", 100, "-mode", "determinate", "-variable",
      ctx->progress_var);
  tcl("pack", ctx->window + ".bar");
  tcl("label", ctx->window + ".percent", "-textvariable", ctx->percent_var, "-font", kArial10);
  tcl("pack", ctx->window + ".percent", "-pady", 10);
  ctx->cancel_button = ctx->window + ".cancel";
  tcl("button", ctx->cancel_button, "-text", "取消发送", "-font", kArial10, "-command", cancel);
  tcl("pack", ctx->cancel_button);
  ctx->failed = offline;
  ctx->total_targets = static_cast<int>(ips.size());
  ctx->shared->all_ips = online;
  broadcast = ctx;

  BroadcastJob job;
  job.source_path = source_path;
  job.dest_path = dest_path;
  job.cancel = ctx->cancel;
  job.link = archive_link.value_or(ArchiveLink::from_constants(app_.options().file_transfer_port));
  job.temp_parent = archive_temp_parent;
  job.bandwidth = bandwidth_probe;
  auto shared = ctx->shared;
  start_worker([job, shared] { _broadcast_worker(job, *shared); });
  _process_broadcast_events(ctx);
}

void FileSend::_cancel_broadcast(BroadcastContext& ctx) {
  if (ctx.shared->finished || ctx.cancelled) return;
  ctx.cancelled = true;
  ctx.cancel->set();
  auto& tcl = app_.interp();
  tcl.try_call({"set", ctx.status_var, "正在取消..."});
  tcl.try_call({ctx.cancel_button, "configure", "-state", "disabled"});
}

void FileSend::_process_broadcast_events(std::shared_ptr<BroadcastContext> ctx) {
  auto& tcl = app_.interp();
  auto drain = [&] {
    while (auto ev = ctx->shared->queue.get_nowait()) _handle_broadcast_event(*ctx, *ev);
  };
  drain();
  if (ctx->shared->finished) {
    drain();
    return;
  }
  if (tcl.exists(ctx->window)) tcl.after(timings.pump_ms, [this, ctx] { _process_broadcast_events(ctx); });
}

void FileSend::_handle_broadcast_event(BroadcastContext& ctx, const BroadcastEvent& ev) {
  auto& tcl = app_.interp();
  if (ev.kind == "status") {
    tcl.try_call({"set", ctx.status_var, ev.text});
  } else if (ev.kind == "bytes") {
    ctx.completed_bytes += ev.bytes;
    const std::int64_t total = ctx.shared->total_bytes;
    // A machine sent to again in the retry pass counts its bytes twice: the figure stops at 100.
    const double percent =
        total > 0 ? std::min(100.0, static_cast<double>(ctx.completed_bytes) / static_cast<double>(total) * 100) : 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", percent);
    tcl.try_call({"set", ctx.progress_var, percent});
    tcl.try_call({"set", ctx.percent_var, std::string("总体进度：") + buf + "%"});
  } else if (ev.kind == "result") {
    if (ev.has_address) {
      auto it = ctx.counted.find(ev.text);
      if (it != ctx.counted.end()) (it->second ? ctx.success : ctx.failed) -= 1;
      ctx.counted[ev.text] = ev.flag;
    }
    if (ev.flag) {
      ctx.success += 1;
      if (ev.has_address) _mark_send_success_by_ip(ev.text);
    } else {
      ctx.failed += 1;
    }
    tcl.try_call({"set", ctx.status_var,
                  "成功 " + std::to_string(ctx.success) + " 台 / 共 " + std::to_string(ctx.total_targets) + " 台"});
  } else if (ev.kind == "error") {
    tcl.try_call({"set", ctx.status_var, ev.text});
    tk::show_error(tcl, "群发失败", ev.text, ctx.window);
  } else if (ev.kind == "finished") {
    std::string summary = std::string(ctx.cancelled ? "传输已取消：" : "传输完成：") + "成功 " +
                          std::to_string(ctx.success) + " 台，失败 " + std::to_string(ctx.failed) + " 台";
    if (!ctx.shared->perf_text.empty()) summary += "\n" + ctx.shared->perf_text;
    if (!ctx.shared->skipped.empty()) summary += "\n" + skipped_line(ctx.shared->skipped);
    tcl.try_call({ctx.cancel_button, "configure", "-state", "disabled"});
    tcl.try_call({"set", ctx.status_var, summary});
    set_send_button(true);
    tk::show_info(tcl, "群发完成", summary, ctx.window);
    const std::string window = ctx.window;
    if (tcl.exists(window)) {
      // Its close box has nothing left to cancel: it closes the window.
      tcl.try_call({"wm", "protocol", window, "WM_DELETE_WINDOW", ""});
      tcl.after(timings.close_after_ms, [&tcl, window] { tcl.try_call({"destroy", window}); });
    }
  }
}

}  // namespace filesend
