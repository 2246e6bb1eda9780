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
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "filesend/name_rules.h"
#include "net/socket.h"

namespace filesend {

// The cancel flag of one send: set when the teacher closes the progress window (or cancels a
// whole-class transfer). Setting it also shuts down every connection that is being watched, so
// a thread waiting on a silent machine returns at once instead of at its time-out.
class CancelFlag {
 public:
  void set();
  bool is_set() const { return set_; }

  // While a Watch lives, set() shuts its socket down. The owner drops the watch before it
  // closes the socket (Connection does both in the right order).
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : flag_(std::move(o.flag_)), socket_(o.socket_) { o.socket_ = nullptr; }
    Watch& operator=(Watch&& o) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }
    void reset();

   private:
    friend class CancelFlag;
    std::shared_ptr<CancelFlag> flag_;
    net::Socket* socket_ = nullptr;
  };
  // Watches `socket` for `flag` (nothing for no flag); a flag set already shuts it down at once.
  static Watch watch(const std::shared_ptr<CancelFlag>& flag, net::Socket& socket);

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::set<net::Socket*> watched_;
};
using CancelRef = std::shared_ptr<CancelFlag>;
inline bool is_cancelled(const CancelRef& c) { return c && c->is_set(); }
// For connect_tcp: gives up connecting once the send is cancelled.
inline std::function<bool()> stop_when_cancelled(const CancelRef& c) {
  if (!c) return {};
  return [c] { return c->is_set(); };
}

// How one file send ended: the receiver confirmed every byte, or it got every byte and never
// answered within the wait (nobody knows whether the file arrived), or it failed.
enum class SendResult { Confirmed, Unconfirmed, Failed };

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

// Told of an entry of a sent folder that is left out, with the reason.
using SkipReport = std::function<void(const std::filesystem::path& entry, const std::string& why)>;

// Why a folder entry is not sent: "符号链接" for a symbolic link (never followed), "特殊文件"
// for a socket, device or FIFO; nothing for a folder or a regular file.
std::optional<std::string> entry_left_out(const std::filesystem::directory_entry& entry);
// How a left-out entry is listed among the skipped ones: "a.lnk（符号链接）".
std::string skipped_entry(const std::string& name, const std::string& why);

struct SendContext {
  int port = 8890;
  ExchangeTimings timings;
  TransferGuard* guard = nullptr;
  CancelRef cancel;                          // none counts as clear
  const ProgressLabel* progress = nullptr;   // none: no window is touched
  // Told of every entry of a sent folder that is left out (entry_left_out).
  SkipReport on_skipped;
};

// A connection, the time-out in force on it (a file exchange leaves it changed), and whether
// it can still carry a command: after a failure nobody knows what the receiver still waits
// for, so nothing more is written on it (a folder send opens a new one).
struct Connection {
  net::Socket socket;
  CancelFlag::Watch watch;  // after the socket: dropped before it closes
  double timeout_s = 5;
  bool broken = false;
  int reopened = 0;  // new connections a folder send has opened after failures
  Connection() = default;
  Connection(const Connection&) = delete;  // the watch knows the socket by its address
  Connection& operator=(const Connection&) = delete;
  void close() {
    watch.reset();
    socket.close();
  }
};

// What the bytes of one reply read so far amount to. Blanks and line ends around a reply are
// no part of it. Against an expected word: Incomplete while the bytes may still grow into it,
// Expected once they are it, Other once they cannot become it. Without an expected word (a
// reply whose content is not examined) any text that is not blank is the reply (Other).
enum class ReplyState { Incomplete, Expected, Other };
ReplyState judge_reply(std::string_view bytes, std::string_view expected);

// "D:/作业" -> "D:\作业\"; "" -> "\".
std::string student_folder(const std::string& dest_path);
// Joins with a backslash, adding none after one.
std::string student_join(const std::string& folder, const std::string& name);
// The folder part of a student path: "D:\作业\第1组\img\" -> "D:\作业\第1组", "D:\img" -> "D:\".
std::string student_parent(const std::string& path);

// The two descriptions, serialised as the receiver reads them.
std::string file_info_json(const std::string& file_name, std::uintmax_t file_size, const std::string& dest_path);
std::string dir_info_json(const std::string& dir_name, const std::string& dest_path);

// One file, on `conn` or on a connection of its own. Confirmed only when the receiver answered
// "FILE_RECEIVED" after every byte; Unconfirmed when it took every byte and said nothing in time.
SendResult send_individual_file(const SendContext& ctx, const std::filesystem::path& source_file,
                                const std::string& target_ip, const std::string& dest_path, Connection* conn = nullptr,
                                const std::string& custom_file_name = "");
// A lone file on a fresh connection; Failed at once when the send is cancelled.
SendResult send_file_over_network(const SendContext& ctx, const std::filesystem::path& source_file,
                                  const std::string& target_ip, const std::string& dest_path,
                                  const std::string& custom_file_name = "");

// A folder tree over one connection (a new one after a failed item); only the top folder's
// name is rewritten. True only when every entry that was not left out was confirmed.
bool send_folder_over_network(const SendContext& ctx, const std::filesystem::path& source_folder,
                              const std::string& target_ip, const std::string& dest_path,
                              const NameOptions& options = {});
// An entry of a class folder by its kind: a folder as send_folder_over_network sends it (Confirmed
// or Failed), a file as send_file_over_network does under its name for the send.
SendResult send_path(const SendContext& ctx, const std::filesystem::path& item, const std::string& target_ip,
                     const std::string& dest_path, const NameOptions& options = {});
// Every entry of `source_subfolder` into the existing student folder `dest_path`.
bool send_subfolder(const SendContext& ctx, const std::filesystem::path& source_subfolder,
                    const std::string& target_ip, const std::string& dest_path, Connection* conn = nullptr);
// Creates the student folder `dest_path` and sends every entry of `source_subfolder` into it.
bool send_subfolder_content(const SendContext& ctx, const std::filesystem::path& source_subfolder,
                            const std::string& target_ip, const std::string& dest_path, Connection* conn = nullptr);

}  // namespace filesend
