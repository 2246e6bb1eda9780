#include "filesend/transfers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "filesend/archive.h"
#include "filesend/bandwidth.h"
#include "filesend/rate_limiter.h"
#include "shell/constants.h"
#include "shell/print.h"
#include "text/pytext.h"

namespace filesend {

namespace fs = std::filesystem;

namespace {

std::string fmt(const char* f, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void verbose(const std::string& line) {
  if (shell::constants().FILE_SEND_VERBOSE) shell::print(line);
}

}  // namespace

void _single_send_transfer_worker(const SingleSendParams& p, const SendContext& files, const ArchiveLink& archive,
                                  const fs::path& temp_parent) {
  auto& q = *p.progress_queue;
  auto progress = [&](double pct, std::string message, int current, int total) {
    SingleSendEvent e;
    e.type = "progress";
    e.progress = pct;
    e.message = std::move(message);
    e.current = current;
    e.total = total;
    q.put(std::move(e));
  };
  auto error = [&](std::string message) {
    SingleSendEvent e;
    e.type = "error";
    e.message = std::move(message);
    q.put(std::move(e));
  };
  try {
    int success_count = 0, fail_count = 0;
    std::vector<std::string> unconfirmed, skipped;
    std::optional<std::string> target_seat;
    for (auto& r : p.roster)
      if (text::strip(r.ip) == p.target_ip) {
        target_seat = text::strip(r.seat);
        break;
      }
    SendContext ctx = files;
    ctx.cancel = p.transfer_cancel_event;
    ctx.progress = nullptr;
    ctx.on_skipped = [&](const fs::path& entry, const std::string& why) {
      skipped.push_back(skipped_entry(entry.filename().string(), why));
    };
    if (p.transfer_type == "end_to_end") {
      auto from = text::parse_int(p.seat_id_from_val), to = text::parse_int(p.seat_id_to_val);
      if (!from || !to) {
        error("请输入有效的座位号字符范围");
        return;
      }
      std::int64_t seat_from = *from, seat_to = *to;
      if (seat_from > seat_to) std::swap(seat_from, seat_to);
      auto matches =
          entries_for_seat(p.source_path, seat_from, seat_to, target_seat, p.transfer_cancel_event, ctx.on_skipped);
      if (matches.empty()) {
        error("未找到学生机" + p.target_computer_id + "（座位号" + (target_seat ? *target_seat : std::string("None")) +
              "）匹配的文件");
        return;
      }
      const int total = static_cast<int>(matches.size());
      for (int i = 1; i <= total; ++i) {
        if (is_cancelled(p.transfer_cancel_event)) break;
        const fs::path& item = matches[static_cast<std::size_t>(i - 1)];
        const std::string name = item.filename().string();
        progress(static_cast<double>(i) / total * 100, "正在发送: " + name + " 到 " + p.target_ip, i, total);
        SendResult result = SendResult::Failed;
        try {
          result = send_path(ctx, item, p.target_ip, p.dest_path, p.names);
        } catch (const std::exception& e) {
          shell::print("单机端对端发送 " + name + " 时出错: " + e.what());
          result = SendResult::Failed;
        }
        if (result == SendResult::Confirmed)
          ++success_count;
        else if (result == SendResult::Unconfirmed)
          unconfirmed.push_back(name);
        else
          ++fail_count;
      }
    } else {
      const std::string folder_name = fs::path(p.source_path).filename().string();
      progress(20, "正在打包文件: " + folder_name + "...", 1, 1);
      ArchiveRef meta;
      try {
        meta = _create_broadcast_archive(p.source_path, temp_parent);
        skipped = meta->skipped;
        meta->dest_path = p.dest_path;
        meta->chunk_size = shell::constants().BROADCAST_V1_CHUNK_SIZE;
        progress(50, "正在发送: " + folder_name + " 到 " + p.target_ip, 1, 1);
        BroadcastQueue unread;
        bool ok = _send_archive_to_ip(p.target_ip, *meta, unread, p.transfer_cancel_event, nullptr, archive);
        progress(100, "发送完成: " + folder_name + " 到 " + p.target_ip, 1, 1);
        (ok ? success_count : fail_count) = 1;
      } catch (const std::exception& e) {
        shell::print(std::string("单独发送归档文件失败: ") + e.what());
        fail_count += 1;
      }
      if (meta) _cleanup_broadcast_archive(meta.get());
    }
    SingleSendEvent done;
    done.type = "complete";
    done.success_count = success_count;
    done.fail_count = fail_count;
    done.unconfirmed = unconfirmed;
    done.skipped = skipped;
    done.target_ip = p.target_ip;
    done.target_seat = target_seat;
    done.is_file = p.is_file;
    done.is_folder = p.is_folder;
    done.transfer_type = p.transfer_type;
    q.put(std::move(done));
  } catch (const std::exception& e) {
    error(std::string("传输过程中发生错误: ") + e.what());
  }
}

std::string broadcast_perf_text(std::int64_t total_size, const std::string& compress_mode, int success_count,
                                double elapsed, std::vector<double> times) {
  const double size_mb = static_cast<double>(total_size) / 1048576.0;
  const double rate = static_cast<double>(total_size) * success_count / elapsed / 1048576.0;
  times.erase(std::remove_if(times.begin(), times.end(), [](double t) { return !(t > 0); }), times.end());
  std::sort(times.begin(), times.end());
  std::string per_machine;
  if (!times.empty() && total_size > 0) {
    const double slow = times.back(), fast = times.front();
    per_machine = fmt("；单机 %.1f~%.1f MB/s（%.1f~%.1fs）", static_cast<double>(total_size) / slow / 1048576.0,
                      static_cast<double>(total_size) / fast / 1048576.0, slow, fast);
  }
  return fmt("归档 %.1fMB（%s）× %d 台；用时 %.1fs；平均吞吐 %.1f MB/s（%.0f Mbps）%s", size_mb, compress_mode.c_str(),
             success_count, elapsed, rate, rate * 8, per_machine.c_str());
}

void _broadcast_worker(const BroadcastJob& job, BroadcastShared& ctx) {
  const auto& k = shell::constants();
  auto& q = ctx.queue;
  ArchiveRef meta;
  const double started = now_s();
  try {
    q.put(BroadcastEvent::status("正在检测网络带宽..."));
    int bw = job.bandwidth ? job.bandwidth() : detect_network_bandwidth();
    bw = std::max(50, std::min(bw, 10000));
    verbose(fmt("[群发调试] 网卡标称带宽: %.0f Mbps", static_cast<double>(bw)));
    q.put(BroadcastEvent::status("正在打包文件..."));
    meta = _create_broadcast_archive(job.source_path, job.temp_parent);
    ctx.skipped = meta->skipped;
    meta->dest_path = job.dest_path;
    meta->chunk_size = k.BROADCAST_V1_CHUNK_SIZE;
    const std::int64_t total_size = meta->total_size;
    const std::vector<std::string> targets = ctx.all_ips;
    const int n = static_cast<int>(targets.size());
    ctx.total_bytes = total_size * n;
    std::unique_ptr<DynamicRateLimiter> limiter;
    if (k.BROADCAST_RATE_LIMIT_MBPS > 0)
      limiter = std::make_unique<DynamicRateLimiter>(std::variant<double, std::string>(k.BROADCAST_RATE_LIMIT_MBPS));
    const int workers = std::max(1, std::min(k.BROADCAST_MAX_CONCURRENCY, n));
    verbose(fmt("[群发调试] 开始群发: %.2fMB, 压缩方式=%s, 目标 %d 台, 并发 %d", total_size / 1048576.0,
                meta->compress_mode.c_str(), n, workers));
    q.put(BroadcastEvent::status(fmt("正在发送 %.2fMB 到 %d 台学生机...", total_size / 1048576.0, n)));
    const CancelRef cancel = job.cancel;
    std::vector<std::string> result_order;
    if (is_cancelled(cancel)) verbose("[群发调试] 已取消，不再发送");

    auto run_batch = [&](const std::vector<std::string>& ips) {
      if (ips.empty()) return;
      std::vector<std::string> submitted;
      for (auto& ip : ips) {
        if (is_cancelled(cancel)) break;
        submitted.push_back(ip);
      }
      struct Done {
        std::string ip;
        bool ok;
        double seconds;
      };
      std::mutex m;
      std::condition_variable cv;
      std::deque<Done> done;
      std::size_t next = 0;
      const int threads_n = std::min<int>(workers, static_cast<int>(ips.size()));
      int running = threads_n;
      std::vector<std::thread> pool;
      for (int t = 0; t < threads_n; ++t)
        pool.emplace_back([&] {
          for (;;) {
            std::string ip;
            {
              std::lock_guard<std::mutex> lk(m);
              if (next >= submitted.size()) break;
              ip = submitted[next++];
            }
            const double t0 = now_s();
            bool ok = false;
            try {
              ok = _send_archive_to_ip(ip, *meta, q, cancel, limiter.get(), job.link);
            } catch (...) {
              ok = false;
            }
            const double secs = now_s() - t0;
            {
              std::lock_guard<std::mutex> lk(m);
              done.push_back({ip, ok, secs});
            }
            cv.notify_all();
          }
          {
            std::lock_guard<std::mutex> lk(m);
            --running;
          }
          cv.notify_all();
        });
      std::unique_lock<std::mutex> lk(m);
      for (;;) {
        cv.wait(lk, [&] { return !done.empty() || running == 0; });
        while (!done.empty()) {
          Done d = std::move(done.front());
          done.pop_front();
          lk.unlock();
          if (!ctx.results.count(d.ip)) result_order.push_back(d.ip);
          ctx.results[d.ip] = d.ok;
          ctx.per_ip_time[d.ip] = d.seconds;
          q.put(BroadcastEvent::result(d.ok, d.ip));
          lk.lock();
        }
        if (running == 0 && done.empty()) break;
      }
      lk.unlock();
      for (auto& th : pool) th.join();
    };

    run_batch(targets);
    std::vector<std::string> failed;
    for (auto& ip : result_order)
      if (!ctx.results[ip]) failed.push_back(ip);
    if (!failed.empty() && !is_cancelled(cancel)) {
      verbose(fmt("[群发调试] 第一轮未成功 %d 台，补发一轮: %s", static_cast<int>(failed.size()),
                  text::join(failed, ", ").c_str()));
      q.put(BroadcastEvent::status(fmt("有 %d 台未完成，正在补发...", static_cast<int>(failed.size()))));
      run_batch(failed);
    }
    const double elapsed = std::max(0.001, now_s() - started);
    int success_count = 0;
    std::vector<double> times;
    for (auto& [ip, ok] : ctx.results)
      if (ok) {
        ++success_count;
        times.push_back(ctx.per_ip_time[ip]);
      }
    const double rate = static_cast<double>(total_size) * success_count / elapsed / 1048576.0;
    ctx.perf_text = broadcast_perf_text(total_size, meta->compress_mode, success_count, elapsed, times);
    verbose(fmt("[群发调试] 群发结束: 成功 %d/%d 台，累计发送 %.1f MB，用时 %.1fs，平均吞吐 %.1f MB/s (%.0f Mbps)",
                success_count, n, static_cast<double>(total_size) * success_count / 1048576.0, elapsed, rate,
                rate * 8));
    q.put(BroadcastEvent::status("正在收尾..."));
  } catch (const std::exception& e) {
    q.put(BroadcastEvent::error(std::string("群发失败: ") + e.what()));
  }
  q.put(BroadcastEvent::finished());
  ctx.finished = true;
  if (meta) _cleanup_broadcast_archive(meta.get());
}

}  // namespace filesend
