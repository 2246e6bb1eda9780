/*
 * Builds ledger data for tests and turns it into a real workbook. A record from student goes
 * through block, which lays records out as rows under a stamp and a header, and
 * write_openpyxl_ledger passes such rows as JSON to a Python script that saves them with openpyxl.
 */
#include "support/records_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace recordstest {

void write_openpyxl_ledger(const std::filesystem::path& path, const std::vector<FixtureSheet>& sheets) {
  nlohmann::json book = nlohmann::json::array();
  for (auto& s : sheets) {
    nlohmann::json rows = nlohmann::json::array();
    for (auto& r : s.rows) {
      nlohmann::json row = nlohmann::json::array();
      // An absent value becomes JSON null and reaches the script as None, while an empty string
      // stays a string.
      for (auto& c : r) row.push_back(c ? nlohmann::json(*c) : nlohmann::json());
      rows.push_back(row);
    }
    book.push_back({{"name", s.name}, {"rows", rows}});
  }
  static const char* script = R"py(
import json, sys, openpyxl
book = json.loads(sys.stdin.read())
wb = openpyxl.Workbook()
wb.remove(wb.active)
for s in book:
    ws = wb.create_sheet(s["name"])
    for r in s["rows"]:
        ws.append(r)
wb.save(sys.argv[1])
)py";
  testsupport::ProcOptions o;
  o.stdin_data = book.dump();
  auto r = testsupport::run_process({"/usr/bin/python3", "-c", script, path.string()}, o);
  // ASSERT_EQ returns from this function only, so the caller runs on after a failure.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

roster::StudentInfoRow student(const std::string& cls, const std::string& name, const std::string& seat,
                               const std::string& normal, const std::string& transfer, const std::string& reason,
                               const std::string& time, const std::string& absent) {
  // The seat is also the last part of the address: seat 12 gives 10.0.0.12.
  return std::make_shared<roster::StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
      {"班级", cls}, {"姓名", name}, {"座位号", seat}, {"学生机IP", "10.0.0." + seat}, {"正常签到", normal},
      {"换座签到", transfer}, {"换座原因", reason}, {"签到时间", time}, {"未签到", absent}});
}

std::vector<Row> block(const std::string& stamp, const roster::StudentInfo& rows) {
  std::vector<Row> out;
  out.push_back({stamp});
  Row header;
  for (auto& h : roster::roster_columns()) header.push_back(h);
  out.push_back(header);
  for (auto& s : rows) {
    Row r;
    // Same column order as the header, so values stay under their names; an empty value becomes no
    // cell.
    for (auto& h : roster::roster_columns()) {
      std::string v = s->get(h);
      r.push_back(v.empty() ? std::nullopt : std::optional<std::string>(v));
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace recordstest
