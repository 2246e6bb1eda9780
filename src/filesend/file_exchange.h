// The file receiver's side of a student machine (TCP 8890) as the console speaks to it:
// one file ("SEND_FILE", its description, the first reply, the bytes, "FILE_RECEIVED") and a
// folder tree over one connection ("CHECK_STATUS", then "SEND_DIRECTORY" for each folder and
// the file exchange for each file). Everything here blocks its caller and reports failures as
// a false result and a console line, never as an exception.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "filesend/name_rules.h"
#include "net/socket.h"

namespace filesend {

// The cancel flag of one send: set when the teacher closes the progress window.
class CancelFlag {
 public:
  void set() { set_ = true; }
  bool is_set() const { return set_; }

 private:
  std::atomic<bool> set_{false};
};
using CancelRef = std::shared_ptr<CancelFlag>;
inline bool is_cancelled(const CancelRef& c) { return c && c->is_set(); }

// Waits of the exchanges (tests shorten them).
struct ExchangeTimings {
  double connect_s = 5;          // an own connection of a file exchange
  double first_reply_s = 10;     // the first reply, and every write of the bytes
  double final_reply_s = 60;     // "FILE_RECEIVED"
  double retry_delay_s = 1;      // between two attempts
  double unreachable_note_s = 1; // the "（未启动学生端）" note stays this long
  double error_note_s = 0.5;     // the failure note of an unexpected error
  double probe_connect_s = 2;    // folder: the connection and the probe's write
  double probe_reply_s = 1;      // folder: the answer to "CHECK_STATUS"
  double folder_s = 60;          // folder: from the first folder command on
};

// The progress label of a sender on the UI thread.
struct ProgressLabel {
  std::function<void(const std::string&)> show;  // sets the text and lets the window work
  std::function<void(double)> hold;              // keeps a note visible this many seconds
};

// The per-address guard: an address is in `active` while a file exchange to it runs.
struct TransferGuard {
  std::mutex& lock;
  std::set<std::string>& active;
};

struct SendContext {
  int port = 8890;
  ExchangeTimings timings;
  TransferGuard* guard = nullptr;
  CancelRef cancel;                          // none counts as clear
  const ProgressLabel* progress = nullptr;   // none: no window is touched
};

// A connection and the time-out in force on it (a file exchange leaves it changed).
struct Connection {
  net::Socket socket;
  double timeout_s = 5;
};

// "D:/作业" -> "D:\作业\"; "" -> "\".
std::string student_folder(const std::string& dest_path);
// Joins with a backslash, adding none after one.
std::string student_join(const std::string& folder, const std::string& name);
// The folder part of a student path: "D:\作业\第1组\img\" -> "D:\作业\第1组", "D:\img" -> "D:\".
std::string student_parent(const std::string& path);

// The two descriptions, serialised as the receiver reads them.
std::string file_info_json(const std::string& file_name, std::uintmax_t file_size, const std::string& dest_path);
std::string dir_info_json(const std::string& dir_name, const std::string& dest_path);

// One file, on `conn` or on a connection of its own. True when the receiver answered
// "FILE_RECEIVED", and also when no final answer came in time after the bytes.
bool send_individual_file(const SendContext& ctx, const std::filesystem::path& source_file, const std::string& target_ip,
                          const std::string& dest_path, Connection* conn = nullptr,
                          const std::string& custom_file_name = "");
// A lone file on a fresh connection; false at once when the send is cancelled.
bool send_file_over_network(const SendContext& ctx, const std::filesystem::path& source_file,
                            const std::string& target_ip, const std::string& dest_path,
                            const std::string& custom_file_name = "");

// A folder tree over one connection; only the top folder's name is rewritten.
bool send_folder_over_network(const SendContext& ctx, const std::filesystem::path& source_folder,
                              const std::string& target_ip, const std::string& dest_path,
                              const NameOptions& options = {});
// Every entry of `source_subfolder` into the existing student folder `dest_path`.
bool send_subfolder(const SendContext& ctx, const std::filesystem::path& source_subfolder,
                    const std::string& target_ip, const std::string& dest_path, Connection* conn = nullptr);
// Creates the student folder `dest_path` and sends every entry of `source_subfolder` into it.
bool send_subfolder_content(const SendContext& ctx, const std::filesystem::path& source_subfolder,
                            const std::string& target_ip, const std::string& dest_path, Connection* conn = nullptr);

}  // namespace filesend
