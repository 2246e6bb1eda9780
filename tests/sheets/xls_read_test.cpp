// The .xls reader: workbooks saved by an office suite, hand-made records for every cell kind a
// roster holds, damaged files and formats that are not read.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "sheets/error.h"
#include "sheets/table.h"
#include "sheets/workbook.h"
#include "sheets/xls_reader.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/xls_support.h"

namespace x = testsupport::xls;
namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

const fs::path kFixtures = fs::path(TAVREL_SOURCE_DIR) / "tests/sheets/fixtures";

sheets::TextCell t(const char* s) { return std::string(s); }
const sheets::TextCell none = std::nullopt;

std::string fixture_bytes(const char* name) { return platform::read_file(kFixtures / name).value(); }

sheets::Workbook parse(const std::string& bytes) {
  return sheets::xls::parse(bytes, [](std::size_t, const std::string&) { return true; });
}

// The text of each cell of row `number` (1-based), "" for empty cells.
std::vector<std::string> texts(const sheets::Sheet& sheet, std::uint32_t number) {
  std::vector<std::string> out;
  for (const auto& row : sheet.rows)
    if (row.number == number)
      for (const auto& c : row.cells) out.push_back(c.to_text());
  return out;
}

}  // namespace

TEST(XlsRead, WorkbooksSavedByAnOfficeSuite) {
  // 座位号 is =ROW()-1, whose results the file stores; 学生机IP is ="127.0.0."&(10+ROW()-1),
  // stored as the number 0 by the suite that saved it: not its value, so those cells are
  // unreadable. The same sheet as .xlsx holds every result.
  auto xls = sheets::read_workbook(kFixtures / "formula-results.xls", sheets::SheetSelect::first());
  auto table = sheets::table_from_sheet(xls.sheets.at(0));
  EXPECT_EQ(table.columns, (std::vector<std::string>{"班级", "姓名", "座位号", "学生机IP"}));
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0], (sheets::TextRow{t("初二（5）班"), t("张伟"), t("1"), none}));
  EXPECT_EQ(table.rows[2], (sheets::TextRow{t("初二（5）班"), t("王芳"), t("3"), none}));
  EXPECT_EQ(table.unreadable_cells, (std::vector<std::string>{"D2", "D3", "D4"}));

  auto xlsx = sheets::table_from_sheet(sheets::read_workbook(kFixtures / "formula-results.xlsx").sheets.at(0));
  EXPECT_EQ(xlsx.columns, table.columns);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(xlsx.rows[r][2], table.rows[r][2]);
  EXPECT_EQ(xlsx.rows[1][3], t("127.0.0.12"));
  EXPECT_TRUE(xlsx.unreadable_cells.empty());

  // An empty text cell (备注 of the first row) is read like any other.
  const fs::path empty = kFixtures / "empty-text-cell.xls";
  EXPECT_EQ(sheets::sheet_names(empty), (std::vector<std::string>{"Sheet1"}));
  auto sheet = sheets::read_xls(empty).sheets.at(0);
  EXPECT_EQ(sheet.rows.at(1).cells.at(4).kind(), sheets::CellKind::Text);
  EXPECT_EQ(sheet.rows.at(1).cells.at(4).str(), "");
  auto notes = sheets::table_from_sheet(sheet);
  EXPECT_EQ(notes.columns, (std::vector<std::string>{"班级", "姓名", "座位号", "学生机IP", "备注"}));
  EXPECT_EQ(notes.rows.at(0), (sheets::TextRow{t("高一(1)班"), t("赵伟伟000"), t("01"), t("127.0.0.11"), none}));
  EXPECT_EQ(notes.rows.at(1)[4], t("备注文字"));
  EXPECT_TRUE(notes.unreadable_cells.empty());
}

TEST(XlsRead, EveryKindOfCellRecord) {
  auto e = [](std::initializer_list<unsigned> bytes) {
    std::string s;
    for (unsigned b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  const std::string str_a = e({0x17, 1, 0, 'a'}), str_b = e({0x17, 1, 0, 'b'});
  const std::string concat = str_a + str_b + e({0x08});

  // Shared texts: "班级", a text that goes on in a CONTINUE record in two-byte units after
  // starting in single bytes (with a rich-text run that lies in the CONTINUE too), the empty text.
  std::string sst_body = x::u32(3) + x::u32(3) + x::text("班级") + x::u16(5) + e({0x08}) + x::u16(1) + "abc";
  std::string more = e({0x01}) + x::u16(0x4E2D) + x::u16(0x6587) + x::u32(0) + x::u16(0) + e({0});
  auto xf = [&](unsigned format) { return x::record(0x00E0, x::u16(0) + x::u16(format) + std::string(16, '\0')); };
  std::vector<std::string> globals = {
      x::record(0x041E, x::u16(164) + x::text("yyyy/mm/dd hh:mm")), x::record(0x041E, x::u16(165) + x::text("0.00")),
      xf(0), xf(14), xf(164), xf(165),
      x::record(0x00FC, sst_body) + x::record(0x003C, more),
  };
  auto labelsst = [](unsigned row, unsigned col, unsigned index) {
    return x::record(0x00FD, x::u16(row) + x::u16(col) + x::u16(0) + x::u32(index));
  };
  std::string cells =
      labelsst(0, 0, 0) + labelsst(0, 1, 1) + labelsst(0, 2, 2) + x::label(0, 3, "直接文字") + labelsst(0, 4, 99) +
      x::rk(1, 0, (5u << 2) | 2) + x::rk(1, 1, (123u << 2) | 3) +
      x::record(0x00BD, x::u16(1) + x::u16(2) + x::u16(0) + x::u32((7u << 2) | 2) + x::u16(0) +
                            x::u32(static_cast<std::uint32_t>(-1) << 2 | 2) + x::u16(3)) +
      x::number(1, 4, 45000.5, 2) + x::number(1, 5, 45000, 1) + x::number(1, 6, 3.5, 3) +
      x::boolerr(2, 0, 1, false) + x::boolerr(2, 1, 0x07, true) + x::boolerr(2, 2, 0x99, true) +
      // Formulas: a text result in the STRING that follows, a boolean, an error, the empty text,
      // a number; then numbers stored for formulas that can only give text ("&", LEFT()), a
      // text result without its STRING, and a sum that keeps its number.
      x::formula(3, 0, x::special_result(0), str_a) + x::string_record("结果") +
      x::formula(3, 1, x::special_result(1, 1), e({0x1D, 1})) + x::formula(3, 2, x::special_result(2, 0x2A), e({0x1C, 0x2A})) +
      x::formula(3, 3, x::special_result(3), str_a) + x::formula(3, 4, x::number_result(42), e({0x1E, 42, 0})) +
      x::formula(3, 5, x::number_result(0), concat + e({0x15})) +
      x::formula(3, 6, x::special_result(0), str_a) +
      x::formula(3, 7, x::number_result(0), e({0x17, 3, 0, 'a', 'b', 'c', 0x1E, 1, 0, 0x42, 2, 115, 0})) +
      x::formula(3, 8, x::number_result(3), e({0x1E, 1, 0, 0x1E, 2, 0, 0x03})) +
      // Shared formulas: the first cell of each range carries its expression in SHRFMLA.
      x::formula(4, 0, x::number_result(0), e({0x01, 4, 0, 0, 0})) +
      x::record(0x04BC, x::u16(4) + x::u16(5) + e({0, 0, 0, 2}) + x::u16(concat.size()) + concat) +
      x::formula(4, 1, x::number_result(7), e({0x01, 4, 0, 1, 0})) +
      x::record(0x04BC, x::u16(4) + x::u16(5) + e({1, 1, 0, 2}) + x::u16(3) + e({0x1E, 7, 0})) +
      x::formula(5, 0, x::number_result(0), e({0x01, 4, 0, 0, 0})) +
      x::formula(5, 1, x::number_result(8), e({0x01, 4, 0, 1, 0}));
  const std::string stream = x::workbook(globals, {{"名单", cells}, {"空", ""}});
  for (const std::string& bytes : {x::compound_file(stream), stream}) {  // also as a bare record stream
    auto wb = parse(bytes);
    ASSERT_EQ(wb.sheets.size(), 2u);
    EXPECT_EQ(sheets::xls::sheet_names(bytes), (std::vector<std::string>{"名单", "空"}));
    const auto& s = wb.sheets[0];
    EXPECT_EQ(texts(s, 1), (std::vector<std::string>{"班级", "abc中文", "", "直接文字"}));
    EXPECT_EQ(texts(s, 2), (std::vector<std::string>{"5", "1.23", "7", "-1", "2023-03-15 12:00:00", "2023-03-15", "3.5"}));
    EXPECT_EQ(texts(s, 3), (std::vector<std::string>{"TRUE", "#DIV/0!"}));
    EXPECT_EQ(texts(s, 4), (std::vector<std::string>{"结果", "TRUE", "#N/A", "", "42", "", "", "", "3"}));
    EXPECT_EQ(s.rows.at(3).cells.at(1).kind(), sheets::CellKind::Bool);
    EXPECT_EQ(texts(s, 5), (std::vector<std::string>{"", "7"}));
    EXPECT_EQ(texts(s, 6), (std::vector<std::string>{"", "8"}));
    EXPECT_EQ(s.unreadable_cells, (std::vector<std::string>{"E1", "C3", "F4", "G4", "H4", "A5", "A6"}));
    EXPECT_TRUE(wb.sheets[1].rows.empty());
  }

  // The 1904 date system; only the chosen sheets are read.
  globals.push_back(x::record(0x0022, x::u16(1)));
  auto wb = sheets::xls::parse(x::compound_file(x::workbook(globals, {{"A", x::number(0, 0, 0, 1)}, {"B", cells}})),
                               [](std::size_t i, const std::string&) { return i == 0; });
  EXPECT_EQ(texts(wb.sheets.at(0), 1), (std::vector<std::string>{"1904-01-01"}));
  EXPECT_TRUE(wb.sheets.at(1).rows.empty());
}

TEST(XlsRead, DamagedFilesAndOtherFormatsGetAClearMessage) {
  const std::string good = fixture_bytes("formula-results.xls");
  const std::uint32_t dir_sector = x::u32_at(good, 0x30);
  const std::size_t dir = (dir_sector + 1) * 512;
  const std::size_t stream = good.find(std::string("\x09\x08\x10\x00\x00\x06\x05\x00", 8));
  ASSERT_NE(stream, std::string::npos);
  auto patched = [&](std::size_t at, const std::string& with) {
    std::string b = good;
    b.replace(at, with.size(), with);
    return b;
  };
  auto at_record = [&](const char* head) { return good.find(std::string(head, 4), stream); };
  std::string book = patched(dir + 128, x::u16('B') + x::u16('o') + x::u16('o') + x::u16('k') + std::string(56, '\0'));
  book.replace(dir + 128 + 64, 2, x::u16(10));

  const std::string damaged = "cannot read the .xls file: it is damaged (";
  const std::string old = "cannot read the .xls file: it was saved in the ";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // the start of the message
    bool in_a_sheet = false;  // the sheet list alone reads fine
  } cases[] = {
      {"not a workbook", "not a workbook at all", "cannot read the .xls file: it is not an Excel workbook"},
      {"cut short", good.substr(0, 3000), damaged + "a sector chain points outside the file)"},
      {"a chain that loops", x::with_looping_directory_chain(good), damaged + "a sector chain loops)"},
      {"a directory that loops", patched(dir + 128 + 68, x::u32(1)), damaged + "the directory tree loops)"},
      {"a stream longer than its chain", patched(dir + 128 + 120, x::u32(3000)),
       damaged + "a stream ends before its recorded length)"},
      {"a record past the stream", patched(at_record("\xFC\x00\x68\x00") + 2, x::u16(0xFFFF)),
       damaged + "a record runs past the end of the workbook stream)"},
      {"a sheet past the stream", patched(at_record("\x85\x00\x0E\x00") + 4, x::u32(0x00FFFFFF)),
       damaged + "a sheet lies outside the workbook stream)", true},
      {"no workbook stream", patched(dir + 128, x::u16('X')), "cannot read the .xls file: it holds no workbook stream"},
      {"Excel 95 stream", book, old + "Excel 5.0/95 format"},
      {"Excel 95 version", patched(stream + 4, x::u16(0x0500)), old + "Excel 5.0/95 format"},
      {"Excel 2.1", std::string("\x09\x00\x04\x00\x02\x00\x10\x00", 8), old + "Excel 2.x-4.0 format"},
      {"password", patched(at_record("\x42\x00\x02\x00"), x::u16(0x002F)), "the workbook is password protected"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    for (bool names_only : {false, true}) {
      if (names_only && c.in_a_sheet) {
        EXPECT_EQ(sheets::xls::sheet_names(c.bytes).size(), 1u);
        continue;
      }
      try {
        if (names_only) sheets::xls::sheet_names(c.bytes);
        else parse(c.bytes);
        ADD_FAILURE() << c.what;
      } catch (const sheets::SheetError& err) {
        EXPECT_EQ(err.kind(), "XlsError") << c.what;
        EXPECT_EQ(std::string(err.what()).rfind(c.message, 0), 0u) << c.what << ": " << err.what();
      }
    }
  }
  // Through a file: a missing one is a file error.
  try {
    sheets::read_xls(tmp / "gone.xls");
    ADD_FAILURE();
  } catch (const sheets::SheetError& err) {
    EXPECT_EQ(err.kind(), "OSError");
  }
}

TEST(XlsFuzz, RunsBriefly) {
  TempDir work;
  auto r = testsupport::run_fuzz_script("tests/sheets/fuzz/run_xls_fuzz.sh", work.str());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << r.out << r.err;
}
