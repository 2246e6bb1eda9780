// Times the attendance reports on a ledger of a school year:
//   bench_records make LEDGER.xlsx CLASSES BLOCKS STUDENTS   write a ledger: CLASSES sheets of
//                                                           BLOCKS blocks of STUDENTS rows
//   bench_records class LEDGER.xlsx N    the class report of the first class for the whole year
//   bench_records usage LEDGER.xlsx N    the room usage report for the whole year
//   bench_records names LEDGER.xlsx N    the statistics window's class list
//   bench_records append LEDGER.xlsx N   one block appended to a copy of the ledger
// Each run reads the ledger from the file and writes the report to a temporary file, as the
// console does. Prints "<mode> median_ms=<m> min_ms=<min> rows=<rows>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records/ledger.h"
#include "records/reports.h"
#include "roster/student_record.h"
#include "sheets/xlsx_writer.h"

namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string class_name(int c) { return "初" + std::to_string(1 + c / 10) + "（" + std::to_string(c % 10 + 1) + "）班"; }

roster::StudentInfo class_rows(int c, int students, int lesson) {
  roster::StudentInfo rows;
  for (int i = 1; i <= students; ++i) {
    char seat[16];
    std::snprintf(seat, sizeof seat, "%02d", i % 100);
    std::string name = "学生" + std::to_string(c) + "_" + std::to_string(i);
    int state = (i * 7 + lesson) % 10;  // mostly present, a few seat changes and absentees
    std::string normal = state < 8 ? name : "", transfer = state == 8 ? name : "", absent = state == 9 ? name : "";
    rows.push_back(std::make_shared<roster::StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
        {"班级", class_name(c)}, {"姓名", name}, {"座位号", seat}, {"学生机IP", "192.168.5." + std::to_string(10 + i)},
        {"正常签到", normal}, {"换座签到", transfer}, {"换座原因", state == 8 ? "01-->" + std::string(seat) + ",换机" : ""},
        {"签到时间", state < 9 ? "2025-03-04 09:30:00" : ""}, {"未签到", absent}}));
  }
  return rows;
}

// Lesson k of `total` in the school year: spread over the days from 1 September, during the
// school day.
std::string stamp_of(int k, int total) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 8;
  t.tm_mday = 1 + static_cast<int>(static_cast<long>(k) * 360 / total);
  t.tm_hour = 8 + k % 10;
  t.tm_min = k % 60;
  t.tm_sec = 12;
  t.tm_isdst = -1;
  std::mktime(&t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

void make(const std::filesystem::path& path, int classes, int blocks, int students) {
  std::vector<sheets::OutSheet> out;
  std::size_t total = 0;
  for (int c = 0; c < classes; ++c) {
    sheets::OutSheet s;
    s.name = class_name(c);
    for (int b = 0; b < blocks; ++b) {
      s.rows.push_back({stamp_of(b * classes + c, blocks * classes)});
      s.rows.emplace_back(roster::roster_columns().begin(), roster::roster_columns().end());
      for (auto& r : class_rows(c, students, b)) {
        std::vector<sheets::OutCell> cells;
        for (auto& h : roster::roster_columns()) cells.emplace_back(r->get(h));
        s.rows.push_back(std::move(cells));
      }
    }
    total += s.rows.size();
    out.push_back(std::move(s));
  }
  sheets::write_xlsx(path, out);
  std::printf("make rows=%zu\n", total);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s make FILE CLASSES BLOCKS STUDENTS | class|usage|names|append FILE N\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path ledger = argv[2];
  try {
    if (mode == "make") {
      if (argc != 6) return 2;
      make(ledger, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
      return 0;
    }
    const int n = std::max(1, std::atoi(argv[3]));
    const records::Date start{2025, 9, 1}, end{2026, 8, 31};
    const auto out = std::filesystem::temp_directory_path() / ("bench_records_" + std::to_string(::getpid()) + ".xlsx");
    std::vector<double> times;
    std::size_t rows = 0;
    for (int i = 0; i <= n; ++i) {  // the first run warms the file cache and is not counted
      std::filesystem::path target = ledger;
      if (mode == "append") {
        target = out.string() + ".ledger.xlsx";
        std::filesystem::copy_file(ledger, target, std::filesystem::copy_options::overwrite_existing);
      }
      double t0 = now_ms();
      if (mode == "class") {
        auto book = records::read_ledger(ledger, class_name(0));
        auto report = records::compute_class_report(book.sheets.at(0), start, end);
        records::write_class_report(out, class_name(0), report);
        rows = report.rows.size();
      } else if (mode == "usage") {
        auto report = records::compute_usage_report(records::read_ledger(ledger), start, end);
        records::write_usage_report(out, report);
        rows = report.rows.size();
      } else if (mode == "names") {
        rows = records::attendance_sheet_names(ledger).size();
      } else if (mode == "append") {
        records::append_attendance_block(target, class_name(0), roster::roster_columns(), class_rows(0, 40, 1),
                                         "2026-06-30 10:05:00");
        rows = 42;
      } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
      }
      double t = now_ms() - t0;
      if (i > 0) times.push_back(t);
      if (mode == "append") std::filesystem::remove(target);
    }
    std::filesystem::remove(out);
    std::sort(times.begin(), times.end());
    std::printf("%s median_ms=%.3f min_ms=%.3f rows=%zu\n", mode.c_str(), times[times.size() / 2], times.front(), rows);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
