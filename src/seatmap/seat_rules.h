// What the roster means on the seat map: which row belongs to a seat, what a seat shows for a
// row, and the roster changes of the seat map's own commands (the teacher's seat change, the
// manual sign-in, the class reset). Plain rules over roster rows; the caller holds the roster
// lock while it changes rows.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roster/student_record.h"

namespace seatmap {

// Two seat numbers name the same seat: both trimmed, equal as whole numbers when both read as
// whole numbers ("5" and "05"), else equal as texts ("05" and "5.0" differ).
bool seat_matches(const std::string& a, const std::string& b);

// The words of a text split at white space.
std::vector<std::string> split_words(const std::string& s);
// The first line of a seat's name text, trimmed (the name without the "未签到" line).
std::string first_line_name(const std::string& name_text);

// What one seat shows: name line, time line and the box's fill.
struct SeatView {
  std::string name;
  std::string time;
  std::string fill;
};

// The view of a row as the full repaint from given rows shows it (names as stored, the signed-in
// states first).
SeatView update_view(const roster::StudentInfoRecord& row);
// The view of a row as the repaint from the roster shows it (names trimmed, "未签到" first).
SeatView refresh_view(const roster::StudentInfoRecord& row);

// The time of day of a stored sign-in time, as each repaint takes it.
std::string update_time_of_day(const std::string& stamp);
std::string refresh_time_of_day(const std::string& stamp);

// The first row, in roster order, whose seat number matches `seat`; null when none does.
roster::StudentInfoRow row_of_seat(const roster::StudentInfo& rows, const std::string& seat);
// The first row on `seat` whose trimmed "未签到" is `name`; null when none is.
roster::StudentInfoRow unsigned_row(const roster::StudentInfo& rows, const std::string& seat, const std::string& name);

// The teacher's seat change: the unsigned student `name` of seat `source` moves to the empty seat
// `target`.
enum class SeatChange {
  Done,         // the source row lost its "未签到", the target row got the seat-change sign-in
  NoTargetRow,  // no roster row names the target seat: nothing changed
  NoSourceRow,  // no unsigned row of that name on the source seat: nothing changed
};
SeatChange apply_teacher_seat_change(const roster::StudentInfo& rows, const std::string& name, const std::string& source,
                                     const std::string& target, const std::string& now);

// "换座原因" of a seat change: "05-->12,教师手动调整".
std::string seat_change_reason(const std::string& source, const std::string& target, const std::string& reason);

// The seat-change records of the roster, in roster order: (seat moved from, name).
std::vector<std::pair<std::string, std::string>> seat_change_records(const roster::StudentInfo& rows);

// Puts every row back into the unsigned state: sign-in data cleared, students who changed seats
// back on the row of the seat they came from (unless that row holds another student's unsigned
// name), and every row without an unsigned name given its "姓名".
void reset_rows_to_unsigned(const roster::StudentInfo& rows);

// The local time as "%Y-%m-%d %H:%M:%S".
std::string now_stamp();

}  // namespace seatmap
