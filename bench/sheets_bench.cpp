// Times the spreadsheet layer on the two jobs the console does most:
//   bench_sheets read FILE.xlsx N   read the first sheet of a workbook into a text table
//   bench_sheets write DIR N        write a 60-row roster workbook (nine text columns)
// Prints one line: "<mode> median_ms=<m> min_ms=<min> rows=<rows>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "roster/roster_file.h"
#include "roster/student_record.h"
#include "sheets/table.h"
#include "sheets/workbook.h"

namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

roster::StudentInfo sixty_rows() {
  roster::StudentInfo rows;
  for (int i = 1; i <= 60; ++i) {
    char seat[8];
    std::snprintf(seat, sizeof seat, "%02d", i);
    std::string name = "学生" + std::to_string(i);
    rows.push_back(std::make_shared<roster::StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
        {"班级", "初二（5）班"}, {"姓名", name}, {"座位号", seat}, {"学生机IP", "192.168.5." + std::to_string(10 + i)},
        {"正常签到", i % 3 ? name : ""}, {"换座签到", ""}, {"换座原因", ""},
        {"签到时间", i % 3 ? "2025-03-04 09:30:00" : ""}, {"未签到", i % 3 ? "" : name}}));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s read FILE.xlsx N | write DIR N\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path arg = argv[2];
  const int n = std::max(1, std::atoi(argv[3]));
  std::vector<double> times;
  std::size_t rows = 0;
  try {
    auto once = [&] {
      if (mode == "read") {
        auto wb = sheets::read_workbook(arg, sheets::SheetSelect::first());
        rows = sheets::table_from_sheet(wb.sheets.front()).rows.size();
      } else {
        static const auto roster_rows = sixty_rows();
        roster::write_roster_file(arg / "roster.xlsx", ".xlsx", roster::roster_columns(), roster_rows);
        rows = roster_rows.size();
      }
    };
    once();  // warm-up
    for (int i = 0; i < n; ++i) {
      double t0 = now_ms();
      once();
      times.push_back(now_ms() - t0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("%s median_ms=%.3f min_ms=%.3f rows=%zu\n", mode.c_str(), times[times.size() / 2], times.front(), rows);
  return 0;
}
