// The two sends that run off the UI thread: a folder to one machine (its seat's entries one by
// one, or the folder as one archive) and a folder to the whole class as one archive streamed
// to every online machine in parallel. Both speak to the UI only through their queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filesend/archive_stream.h"
#include "filesend/event_queue.h"
#include "filesend/file_exchange.h"
#include "filesend/name_rules.h"
#include "filesend/send_plan.h"

namespace filesend {

// ---- a folder to one machine ----

struct SingleSendEvent {
  std::string type;        // "progress", "error", "complete"
  double progress = 0;     // percent
  std::string message;
  int current = 0, total = 0;
  int success_count = 0, fail_count = 0;
  std::vector<std::string> unconfirmed;  // entries the machine took and never confirmed
  std::vector<std::string> skipped;      // links and special files left out
  std::string target_ip;
  std::optional<std::string> target_seat;
  bool is_file = false, is_folder = false;
  std::string transfer_type;
};
using SingleSendQueue = EventQueue<SingleSendEvent>;

struct SingleSendParams {
  std::string source_path, target_ip, target_computer_id, dest_path, transfer_type;
  std::string seat_id_from_val, seat_id_to_val;
  NameOptions names;  // student_id_from/to, the two options, special_from/to
  bool is_file = false, is_folder = false;
  std::shared_ptr<SingleSendQueue> progress_queue;
  CancelRef transfer_cancel_event;
  std::vector<RosterEntry> roster;  // copied on the UI thread before the worker starts
};

// The worker body: posts progress events and exactly one terminal event ("error" or "complete").
void _single_send_transfer_worker(const SingleSendParams& params, const SendContext& files, const ArchiveLink& archive,
                                  const std::filesystem::path& temp_parent = {});

// ---- a folder to the whole class ----

// What the worker and the UI of one transfer share. The widget side lives with the window.
struct BroadcastShared {
  BroadcastQueue queue;
  std::atomic<bool> finished{false};
  std::vector<std::string> all_ips;  // online addresses in roster order
  // Written by the worker only (the queue's order hands them to the UI thread).
  std::int64_t total_bytes = 0;
  std::string perf_text;
  std::vector<std::string> skipped;  // what the archive left out (links, special files)
  std::map<std::string, bool> results;
  std::map<std::string, double> per_ip_time;
};

struct BroadcastJob {
  std::string source_path, dest_path;
  CancelRef cancel;
  ArchiveLink link;
  std::filesystem::path temp_parent;
  std::function<int()> bandwidth;  // the adapters' speed; unset: detect_network_bandwidth
};

void _broadcast_worker(const BroadcastJob& job, BroadcastShared& ctx);

// "归档 50.0MB（store）× 30 台；用时 40.0s；平均吞吐 37.5 MB/s（300 Mbps）；单机 4.0~10.0 MB/s（12.5~5.0s）"
std::string broadcast_perf_text(std::int64_t total_size, const std::string& compress_mode, int success_count,
                                double elapsed, std::vector<double> successful_times);

}  // namespace filesend
