// Ledger workbooks for the records tests, written the way the console's ledger has always
// been written (openpyxl: shared strings, every value as text).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roster/student_record.h"

namespace recordstest {

using Row = std::vector<std::optional<std::string>>;  // nothing = no cell
struct FixtureSheet {
  std::string name;
  std::vector<Row> rows;
};

void write_openpyxl_ledger(const std::filesystem::path& path, const std::vector<FixtureSheet>& sheets);

// A roster row with the nine columns.
roster::StudentInfoRow student(const std::string& cls, const std::string& name, const std::string& seat,
                               const std::string& normal = "", const std::string& transfer = "",
                               const std::string& reason = "", const std::string& time = "",
                               const std::string& absent = "");

// A ledger block: the stamp row, the nine-column header row and one row per student.
std::vector<Row> block(const std::string& stamp, const roster::StudentInfo& rows);

}  // namespace recordstest
