// The decisions of a send before anything goes over the wire: which way the send takes, which
// entries of a class folder go to which machine, and how the result boxes name a student.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filesend/file_exchange.h"

namespace filesend {

// The roster fields a send reads, copied from the roster rows.
struct RosterEntry {
  std::string ip;           // "学生机IP"
  std::string seat;         // "座位号"
  std::string name;         // "姓名"
  std::string not_signed;   // "未签到"
  std::string seat_change;  // "换座原因"
};

enum class SendWay {
  FileToAll,       // one file to every online machine
  FileToOne,       // one file to the machine of single-machine mode
  FolderToOne,     // a folder to that machine, on the worker thread
  FolderToAll,     // a folder to the whole class as one archive
  FolderBySeat,    // each entry to the machine of its seat
  Refused,         // a file for end-to-end sending: "请选择有效的源文件夹路径"
};
SendWay choose_send_way(bool is_file, bool is_single_send, const std::string& transfer_type);

// The first roster row with this address (trimmed) names the student: its "姓名", else its
// "未签到", else "座位号" and the seat, else "未知".
std::string student_name_for(const std::vector<RosterEntry>& roster, const std::string& ip);

// End-to-end by seat: for each entry of the folder (listing order) with a seat number at
// positions from..to, the machine of that seat, or of the seat the student moved to; entries
// without a machine are left out. Addresses in the order of their first entry.
using SeatLookup = std::function<std::optional<std::string>(const std::string& seat_id)>;
// Symbolic links and special files among the entries are left out and told to `on_skipped`.
std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> group_entries_by_machine(
    const std::filesystem::path& folder, std::int64_t seat_from, std::int64_t seat_to,
    const std::vector<RosterEntry>& roster, const SeatLookup& ip_of_seat, const SkipReport& on_skipped = {});

// The entries of the folder whose seat number is `target_seat` (single-machine sending);
// the listing stops when the send is cancelled. Links and special files are left out.
std::vector<std::filesystem::path> entries_for_seat(const std::filesystem::path& folder, std::int64_t seat_from,
                                                    std::int64_t seat_to, const std::optional<std::string>& target_seat,
                                                    const CancelRef& cancel, const SkipReport& on_skipped = {});

// Each address once, in the order of its first appearance.
std::vector<std::string> distinct(const std::vector<std::string>& addresses);

// The summary of a send: "文件传输完成！\n成功: 2 个\n失败: 1 个", then, when there are any,
// the entries that no machine confirmed and the entries left out (a few named, the rest
// counted).
std::string transfer_summary(int success_count, int fail_count, const std::vector<std::string>& unconfirmed,
                             const std::vector<std::string>& skipped);
// "未确认: 1 个（学生端未回复接收结果）: a" and "已跳过: 2 项（符号链接或特殊文件）: x、y"; empty for none.
std::string unconfirmed_line(const std::vector<std::string>& unconfirmed);
std::string skipped_line(const std::vector<std::string>& skipped);
// Those two lines, each after a line end, for the lines there are: "" when there are none.
std::string transfer_notes(const std::vector<std::string>& unconfirmed, const std::vector<std::string>& skipped);

// Reads a spin box pair the way the send reads it: the first text that is no whole number
// ends the reading and leaves it and the rest at their defaults.
std::pair<std::int64_t, std::int64_t> read_int_pair(const std::optional<std::string>& from,
                                                    const std::optional<std::string>& to,
                                                    std::pair<std::int64_t, std::int64_t> defaults);

}  // namespace filesend
