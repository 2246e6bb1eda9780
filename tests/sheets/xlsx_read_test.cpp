/*
 * Reads workbooks and checks what comes out at each level: sheet names, typed cells, and the text
 * table that table_from_sheet builds with the first row as its header. Most .xlsx inputs are XML
 * written by hand, because each one needs a detail that ordinary writers seldom produce, such as
 * cells without addresses or unusual part paths. Broken files must raise SheetError with a
 * particular kind. An .xls fixture, the date format codes and the column letters are covered as
 * well.
 */
#include <gtest/gtest.h>

#include "sheets/error.h"
#include "sheets/table.h"
#include "sheets/workbook.h"
#include "sheets/xlsx_package.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

using sheets::Cell;
using sheets::CellKind;
using sheets::DateStyle;
using testsupport::TempDir;

namespace {

// kNs binds both the default namespace and the r: prefix, so the fixtures can write r:id. kRel
// ends in a slash, and a relationship kind such as "worksheet" is appended to it.
const std::string kNs =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string sheet_xml(const std::string& rows) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet " + kNs + "><sheetData>" + rows + "</sheetData></worksheet>";
}

// TextCell is optional text, so expected rows can mix t("...") with std::nullopt for cells that
// hold nothing.
sheets::TextCell t(const char* s) { return std::string(s); }

// A workbook whose tab order differs from its part names: tab 1 "名单" is sheet3.xml, tab 2
// "其他" is sheet1.xml (an absolute target), and a chart sheet between them is no worksheet.
void write_reordered(const std::filesystem::path& p) {
  // The relationships alone lead to the parts: the package has no content types, the shared
  // strings lie in strings.xml, and one target contains "..", with
  // worksheets/../worksheets/sheet3.xml resolving to xl/worksheets/sheet3.xml. The chart sheet's
  // target is not in the package at all, so its relationship type has to be enough to leave it
  // out.
  testsupport::write_zip(
      p, {
             {"_rels/.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"a\" Type=\"" +
                  kRel + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
             {"xl/workbook.xml", "<workbook " + kNs +
                                     "><sheets><sheet name=\"名单\" sheetId=\"3\" r:id=\"rId7\"/><sheet name=\"图\" sheetId=\"4\" "
                                     "r:id=\"rId9\"/><sheet name=\"其他\" sheetId=\"1\" r:id=\"rId2\"/></sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
              "<Relationship Id=\"rId2\" Type=\"" + kRel + "worksheet\" Target=\"/xl/worksheets/sheet1.xml\"/>"
              "<Relationship Id=\"rId9\" Type=\"" + kRel + "chartsheet\" Target=\"chartsheets/sheet1.xml\"/>"
              "<Relationship Id=\"rId7\" Type=\"" + kRel + "worksheet\" Target=\"worksheets/../worksheets/sheet3.xml\"/>"
              "<Relationship Id=\"rId5\" Type=\"" + kRel + "sharedStrings\" Target=\"strings.xml\"/>"
              "</Relationships>"},
             {"xl/strings.xml", "<sst " + kNs + "><si><t>座位号</t></si><si><t>other</t></si></sst>"},
             {"xl/worksheets/sheet1.xml", sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row>")},
             {"xl/worksheets/sheet3.xml", sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
                                                    "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>05</t></is></c></row>")},
         });
}

}  // namespace

TEST(XlsxRead, SheetOrderAndTargetsComeFromTheWorkbook) {
  TempDir dir;
  write_reordered(dir / "order.xlsx");
  EXPECT_EQ(sheets::sheet_names(dir / "order.xlsx"), (std::vector<std::string>{"名单", "其他"}));
  // "First" means first in tab order, which is sheet3.xml here. Its A1 is shared string 0 and
  // becomes the column name, so the table's row 0 is worksheet row 2.
  auto first = sheets::read_workbook(dir / "order.xlsx", sheets::SheetSelect::first());
  ASSERT_EQ(first.sheets.size(), 2u);
  auto table = sheets::table_from_sheet(first.sheets[0]);
  EXPECT_EQ(table.columns, (std::vector<std::string>{"座位号"}));
  EXPECT_EQ(table.text(0, 0), "05");
  EXPECT_TRUE(first.sheets[1].rows.empty());  // not selected: named only
  auto other = sheets::read_workbook(dir / "order.xlsx", sheets::SheetSelect::named("其他"));
  EXPECT_EQ(other.find("其他")->rows.at(0).cells.at(0).str(), "other");
  EXPECT_THROW(sheets::read_workbook(dir / "order.xlsx", sheets::SheetSelect::named("无")), sheets::SheetError);
}

TEST(XlsxRead, StringsNumbersAndBlankRows) {
  TempDir dir;
  // Cells refer to these by index from 0. Entry 1 is split into runs that must join to "姓名"
  // without the phonetic "xing", entry 2 keeps its outer spaces, entry 3 holds the escape _x000D_
  // for a carriage return, and entry 4 is empty.
  const std::string shared =
      "<si><t>班级</t></si>"
      "<si><r><t>姓</t></r><r><rPr><b/></rPr><t>名</t></r><rPh sb=\"0\" eb=\"1\"><t>xing</t></rPh></si>"
      "<si><t xml:space=\"preserve\"> 初一(2)班 </t></si>"
      "<si><t>line_x000D_break</t></si>"
      "<si><t></t></si>";
  const std::string rows =
      // header: shared strings, a numeric header, a repeated and an empty header
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\"><v>2024</v></c>"
      "<c r=\"D1\" t=\"s\"><v>1</v></c><c r=\"F1\" t=\"inlineStr\"><is><t>备注</t></is></c></row>"
      // cells without an address follow the one before
      "<row r=\"2\"><c t=\"s\"><v>2</v></c><c t=\"inlineStr\"><is><r><t>张</t></r><r><t>三</t></r></is></c><c><v>5.0</v></c>"
      "<c><v>58.5</v></c><c><v>20240101123</v></c><c t=\"s\"><v>3</v></c></row>"
      // a row of empty and styled cells only, then a gap, then a row without an address
      "<row r=\"3\"><c r=\"A3\" s=\"0\"/><c r=\"B3\" t=\"s\"><v>4</v></c></row>"
      "<row r=\"6\"><c r=\"A6\" t=\"b\"><v>1</v></c><c r=\"B6\" t=\"e\"><v>#N/A</v></c><c r=\"C6\" t=\"str\"><f>1+1</f><v>2</v></c>"
      "<c r=\"D6\"><v>-0.1</v></c><c r=\"E6\"><f>ROW()</f></c></row>"
      "<row><c r=\"B7\"><v>1E-3</v></c></row>";
  testsupport::write_simple_xlsx(dir / "s.xlsx", {"Sheet1"}, {rows}, shared);
  auto wb = sheets::read_xlsx(dir / "s.xlsx");
  const auto& sheet = wb.sheets.at(0);
  // Rows 1, 2, 3, 6 and 7 are kept: the sheet retains row 3 although it has no content, and leaves
  // out the absent rows 4 and 5. The last row has no number and follows row 6, so it becomes 7.
  ASSERT_EQ(sheet.rows.size(), 5u);
  EXPECT_EQ(sheet.rows[4].number, 7u);
  EXPECT_EQ(sheet.last_used_row(), 7u);
  EXPECT_EQ(sheet.rows[1].cells[2].kind(), CellKind::Number);
  EXPECT_EQ(sheet.rows[3].cells[0].kind(), CellKind::Bool);
  EXPECT_EQ(sheet.unreadable_cells, (std::vector<std::string>{"E6"}));  // a formula saved without its result

  auto table = sheets::table_from_sheet(sheet);
  // A repeated header gets a suffix, so the second "姓名" becomes "姓名.1". E1 is absent and is named
  // after its index from 0, hence "Unnamed: 4" for the fifth column.
  EXPECT_EQ(table.columns, (std::vector<std::string>{"班级", "姓名", "2024", "姓名.1", "Unnamed: 4", "备注"}));
  ASSERT_EQ(table.rows.size(), 3u);  // row 3 holds nothing: skipped
  // Numbers appear in their shortest plain form: 5.0 gives "5", the eleven-digit value has no
  // exponent, and 1E-3 further down gives "0.001".
  EXPECT_EQ(table.rows[0], (sheets::TextRow{t(" 初一(2)班 "), t("张三"), t("5"), t("58.5"), t("20240101123"), t("line\rbreak")}));
  // This is worksheet row 6. E6 has a formula but no stored result, so its text is missing here
  // and its address is in unreadable_cells.
  EXPECT_EQ(table.rows[1], (sheets::TextRow{t("TRUE"), t("#N/A"), t("2"), t("-0.1"), std::nullopt, std::nullopt}));
  EXPECT_EQ(table.rows[2], (sheets::TextRow{std::nullopt, t("0.001"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(XlsxRead, DatesFollowTheNumberFormatAndTheDateSystem) {
  TempDir dir;
  // The s attribute of a cell is an index into cellXfs, not a format id: s="2" picks numFmtId 164
  // and s="4" picks 165. Format 165 has a "d" in quoted text and another in the colour [Red], and
  // neither may make it a date.
  const std::string styles =
      "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"yyyy/mm/dd\\ hh:mm\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"&quot;day&quot;0.00;[Red]0\"/></numFmts>"
      "<cellXfs count=\"6\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"20\"/>"
      "<xf numFmtId=\"165\"/><xf numFmtId=\"31\"/></cellXfs>";
  // 45720.3958333333 falls a tiny fraction of a second short of 09:30:00, so the time must be
  // rounded; cutting it off would give 09:29:59. Serials 1 and 61 lie on either side of 60, the 29
  // February 1900 that the 1900 date system counts although it never existed, so the two need
  // different offsets.
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45720</v></c><c r=\"B1\" s=\"2\"><v>45720.3958333333</v></c>"
      "<c r=\"C1\" s=\"3\"><v>0.75</v></c><c r=\"D1\" s=\"4\"><v>45720</v></c><c r=\"E1\" s=\"5\"><v>45720</v></c>"
      "<c r=\"F1\" t=\"d\"><v>2025-03-04T09:30:00Z</v></c><c r=\"G1\" s=\"1\"><v>1</v></c><c r=\"H1\" s=\"1\"><v>61</v></c></row>";
  testsupport::write_simple_xlsx(dir / "d.xlsx", {"S"}, {rows}, "", styles);
  testsupport::write_simple_xlsx(dir / "d1904.xlsx", {"S"}, {rows}, "", styles, true);
  auto cells = sheets::read_xlsx(dir / "d.xlsx").sheets[0].rows[0].cells;
  std::vector<std::string> texts;
  for (auto& c : cells) texts.push_back(c.to_text());
  EXPECT_EQ(texts, (std::vector<std::string>{"2025-03-04", "2025-03-04 09:30:00", "18:00:00", "45720", "2025-03-04",
                                             "2025-03-04 09:30:00", "1900-01-01", "1900-03-01"}));
  EXPECT_EQ(cells[0].kind(), CellKind::Date);
  EXPECT_EQ(cells[0].date_style(), DateStyle::Date);
  // In the 1904 system, day 0 is 1904-01-01, so serial 1 is 2 January. The same 45720 lands 1462
  // days later than in the 1900 system.
  auto c1904 = sheets::read_xlsx(dir / "d1904.xlsx").sheets[0].rows[0].cells;
  EXPECT_EQ(c1904[0].to_text(), "2029-03-05");
  EXPECT_EQ(c1904[6].to_text(), "1904-01-02");
}

TEST(XlsxRead, FormatCodesThatShowDates) {
  // Letters count only outside quotes, backslash escapes and colour or locale brackets, though [h]
  // in brackets still means elapsed hours. An m is a month by itself or beside a day, but minutes
  // after an h, so "h:mm AM/PM" is a time and "mmm" a date.
  struct Case {
    const char* code;
    std::optional<DateStyle> style;
  } cases[] = {
      {"General", std::nullopt},        {"0.00", std::nullopt},           {"#,##0;[Red]-#,##0", std::nullopt},
      {"\"m\"0", std::nullopt},         {"0.00E+00", std::nullopt},       {"yyyy-mm-dd", DateStyle::Date},
      {"mmm", DateStyle::Date},         {"[$-804]yyyy\"年\"m\"月\"d\"日\"", DateStyle::Date},
      {"h:mm AM/PM", DateStyle::Time},  {"[h]:mm:ss", DateStyle::Time},   {"m/d/yy h:mm", DateStyle::DateTime},
      {"\\d0", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(sheets::xlsx::format_date_style(c.code), c.style) << c.code;
}

TEST(XlsxRead, BadFilesFailWithAKind) {
  TempDir dir;
  testsupport::write_text(dir / "text.xlsx", "not a workbook at all");
  testsupport::write_zip(dir / "empty.xlsx", {{"hello.txt", "hi"}});
  testsupport::write_simple_xlsx(dir / "badxml.xlsx", {"S"}, {"<row><c><v>1</v></row>"});
  // XFE is column 16385, one past XFD, the last column a worksheet has. The next file asks for
  // shared string 3 from a table with one entry.
  testsupport::write_simple_xlsx(dir / "badref.xlsx", {"S"}, {"<row><c r=\"XFE1\"><v>1</v></c></row>"});
  testsupport::write_simple_xlsx(dir / "badsst.xlsx", {"S"}, {"<row><c t=\"s\"><v>3</v></c></row>"}, "<si><t>a</t></si>");
  struct Case {
    const char* file;
    const char* kind;
  } cases[] = {{"missing.xlsx", "OSError"}, {"text.xlsx", "BadZipFile"},     {"empty.xlsx", "InvalidWorkbook"},
               {"badxml.xlsx", "InvalidWorkbook"}, {"badref.xlsx", "InvalidWorkbook"}, {"badsst.xlsx", "InvalidWorkbook"}};
  // The kind has to be inspected, which EXPECT_THROW can't do. ADD_FAILURE catches a read that
  // wrongly succeeds; missing.xlsx is deliberately never created.
  for (auto& c : cases) {
    try {
      sheets::read_xlsx(dir / c.file);
      ADD_FAILURE() << c.file;
    } catch (const sheets::SheetError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.file << ": " << e.what();
    }
  }
}

TEST(XlsRead, LibreOfficeWorkbook) {
  // class.xls was made once with LibreOffice headless from an openpyxl workbook: sheets 名单
  // and 其他; seat numbers typed as text, a score column, a date cell, a blank row.
  const auto path = std::filesystem::path(TAVREL_SOURCE_DIR) / "tests/sheets/fixtures/class.xls";
  EXPECT_EQ(sheets::sniff_workbook(path), sheets::WorkbookFormat::Xls);
  EXPECT_EQ(sheets::sheet_names(path), (std::vector<std::string>{"名单", "其他"}));
  auto wb = sheets::read_workbook(path, sheets::SheetSelect::first());
  auto table = sheets::table_from_sheet(wb.sheets.at(0));
  EXPECT_EQ(table.columns, (std::vector<std::string>{"班级", "姓名", "座位号", "学生机IP", "成绩", "日期"}));
  // The blank row does not count as a table row. An empty class cell, as in the last row, stays
  // std::nullopt and is not filled from the row above.
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0], (sheets::TextRow{t("初一(2)班"), t("张三"), t("01"), t("10.0.0.11"), t("95"), t("2025-03-04")}));
  EXPECT_EQ(table.rows[1][4], t("88.5"));
  EXPECT_EQ(table.rows[2], (sheets::TextRow{std::nullopt, t("王五"), t("03"), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(sheets::read_xls(path).find("其他")->rows.at(0).cells.at(0).str(), "x");
  try {
    // A source file serves as input because it exists but is no .xls workbook, so the error comes
    // from its content and not from a missing file.
    sheets::read_xls(std::filesystem::path(TAVREL_SOURCE_DIR) / "tests/sheets/csv_test.cpp");
    ADD_FAILURE();
  } catch (const sheets::SheetError& e) {
    EXPECT_EQ(e.kind(), "XlsError");
  }
}

// Letters form a base 26 count without a zero digit: BA is 2 * 26 + 1 = 53, and ZZ is 26 * 26 + 26
// = 702, followed by AAA. Lower case and empty input give 0, which no real column uses.
TEST(Columns, LettersBothWays) {
  struct Case {
    std::uint32_t n;
    const char* letters;
  } cases[] = {{1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (auto& c : cases) {
    EXPECT_EQ(sheets::column_letters(c.n), c.letters);
    EXPECT_EQ(sheets::column_number(c.letters), c.n);
  }
  EXPECT_EQ(sheets::column_number("a1"), 0u);
  EXPECT_EQ(sheets::column_number(""), 0u);
}
