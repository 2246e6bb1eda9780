/*
 * Reads and writes the seat positions as JSON. Reading checks each value as it goes and throws
 * InvalidPositionsFile at the first bad one, so a caller gets a complete document or none. Each
 * coordinate remembers whether it was a whole number, which lets writing keep that form.
 */
#include "seatmap/positions_file.h"

#include <algorithm>
#include <cmath>

#include "text/pyjson.h"
#include "text/pytext.h"

namespace seatmap {

namespace {

std::string checked_seat_id(const std::string& key) {
  // The key must parse as an integer; the id used from here on is the one seat_id_of makes of it.
  if (!text::parse_int(key)) throw InvalidPositionsFile("座位号 \"" + key + "\" 不是数字");
  return seat_id_of(key);
}

double coordinate(const text::Json& record, const char* axis, const std::string& seat, bool& whole) {
  auto it = record.find(axis);
  if (it == record.end()) throw InvalidPositionsFile("座位 " + seat + " 的位置缺少 \"" + axis + "\"");
  if (!it->is_number()) throw InvalidPositionsFile("座位 " + seat + " 的 \"" + axis + "\" 不是数字");
  // Kept beside the value because the double alone cannot tell 100 from 100.0.
  whole = it->is_number_integer();
  return it->get<double>();
}

text::OrderedMap<std::string, Position> read_positions(const text::Json& object) {
  if (!object.is_object()) throw InvalidPositionsFile("\"positions\" 不是对象");
  text::OrderedMap<std::string, Position> out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string seat = checked_seat_id(it.key());
    if (!it.value().is_object()) throw InvalidPositionsFile("座位 " + seat + " 的位置不是对象");
    Position p;
    p.x = coordinate(it.value(), "x", seat, p.x_whole);
    p.y = coordinate(it.value(), "y", seat, p.y_whole);
    out.set(seat, p);
  }
  return out;
}

std::vector<std::string> read_active(const text::Json& list) {
  if (!list.is_array()) throw InvalidPositionsFile("\"active_computers\" 不是列表");
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (!e.is_string()) throw InvalidPositionsFile("\"active_computers\" 中有不是座位号的值");
    std::string seat = checked_seat_id(e.get<std::string>());
    // A repeated seat keeps its first place in the list.
    if (std::find(out.begin(), out.end(), seat) == out.end()) out.push_back(seat);
  }
  return out;
}

text::Json number(double v, bool whole) {
  // Below this limit a double holds whole numbers exactly and the cast fits. The cast drops any
  // fraction, so the flag must be set only for whole values.
  if (whole && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

}  // namespace

PositionsDocument parse_positions_file(std::string_view content) {
  text::Json doc;
  try {
    doc = text::json_parse(content);
  } catch (const std::exception& e) {
    // Syntax errors become the same exception type as content errors, so callers need one handler.
    throw InvalidPositionsFile(e.what());
  }
  if (!doc.is_object()) throw InvalidPositionsFile("文件内容不是对象");
  PositionsDocument out;
  if (doc.contains("positions")) {
    out.positions = read_positions(doc["positions"]);
    if (doc.contains("active_computers")) out.active_computers = read_active(doc["active_computers"]);
  } else {
    // Without a "positions" key the whole object is taken as the seat map, so each of its keys
    // must be a seat number. An empty object therefore counts as the old format with no seats.
    out.old_format = true;
    out.positions = read_positions(doc);
  }
  return out;
}

std::string positions_file_text(const text::OrderedMap<std::string, Position>& positions,
                                const std::vector<std::string>& active_computers) {
  text::Json pos = text::Json::object();
  for (const auto& [seat, p] : positions) {
    text::Json record = text::Json::object();
    record["x"] = number(p.x, p.x_whole);
    record["y"] = number(p.y, p.y_whole);
    pos[seat] = std::move(record);
  }
  text::Json doc = text::Json::object();
  doc["positions"] = std::move(pos);
  doc["active_computers"] = active_computers;
  text::JsonStyle style;
  style.ensure_ascii = false;
  style.indent = 2;
  return text::json_dumps(doc, style);
}

}  // namespace seatmap
