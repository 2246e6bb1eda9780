// computer_positions.json: the hand-placed box corners and the list of seats on the map.
//
// Current format: {"positions": {seat id: {"x": n, "y": n}, ...}, "active_computers": [seat id,
// ...]}, indented by two blanks, non-ASCII written as it is. The old format, still read, is the
// positions object alone.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "seatmap/seatmap.h"
#include "text/ordered_map.h"

namespace seatmap {

inline constexpr const char* kPositionsFileName = "computer_positions.json";

struct PositionsDocument {
  text::OrderedMap<std::string, Position> positions;
  std::optional<std::vector<std::string>> active_computers;  // none: not in the file
  bool old_format = false;
};

// A positions file that cannot be used; what() tells why.
struct InvalidPositionsFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the file's text. Seat ids must be whole numbers and are normalised ("5" -> "05");
// coordinates must be numbers. Anything else throws InvalidPositionsFile.
PositionsDocument parse_positions_file(std::string_view content);

// The file's text in the current format.
std::string positions_file_text(const text::OrderedMap<std::string, Position>& positions,
                                const std::vector<std::string>& active_computers);

}  // namespace seatmap
