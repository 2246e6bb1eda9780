// The names under which submissions are stored in the storage folder. The base name is the
// seat and the student's name ("05_张三"); the classroom name, the time and the student
// machine's address can stand before it, joined with "_". Every part is made safe to stand in
// a file name. A student who is not in the roster gets the machine's address after the name
// ("00_未知学生_10.0.0.31"), so that such machines never overwrite each other's homework. A
// file stored under the name the student sent keeps it exactly; sender_index.h keeps two
// machines sending one name apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "homework/settings.h"

namespace homework {

// Who submitted, as the roster knows the machine.
struct Submitter {
  std::string client_ip;
  std::string student_name = "未知学生";
  std::string seat_number = "00";
  bool in_roster = false;
};

// The student's name from the roster's reply for an address (class|name|seat|address), or
// "未知学生" when the reply has no second field.
std::string student_name_from_info(const std::string& info, bool* found = nullptr);

// The local time as the names carry it: "%Y-%m-%d-%H%M".
std::string name_time_stamp();

// The joined name parts without an extension ("J2_2025-03-14-0935_05_张三").
std::string stored_base_name(const HomeworkSettingsRecord& s, const Submitter& who, const std::string& time_stamp);

// The extension of a sent file name, from its last component (after the last "\" or "/"): from
// the last ".", dot included, unless that dot is one of the component's leading dots; empty
// otherwise. Characters that no file name holds are made "_".
std::string sent_extension(std::string_view sent_name);

// The name a file sent under its own name is stored as (renaming off): the sent name, with only
// the characters no file name holds made "_". Nothing when the sent name is no plain file name
// (empty, ".", "..", or holding "\", "/", ":" or a NUL).
std::optional<std::string> stored_sent_name(std::string_view sent_name);

}  // namespace homework
