/*
 * Edits .xlsx packages through Editor and checks that only the intended parts change. Apart from
 * the table of sheet names, the tests make a workbook in a temporary directory, collect changes
 * with set_cells or add_sheet, write them with save and look at the result. Checks come from up to
 * three sides: the raw bytes of the package parts, openpyxl as an independent reader, and the
 * project's own reader. The file on disk stays as it was until save, so a snapshot for comparison
 * has to be taken before that call. Rows and columns in edits count from 1, while indexes into
 * what the readers return count from 0.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/files.h"
#include "sheets/error.h"
#include "sheets/workbook.h"
#include "sheets/xlsx_edit.h"
#include "sheets/xlsx_package.h"
#include "support/sheets_support.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using sheets::OutCell;
using sheets::xlsx::CellEdit;
using sheets::xlsx::Editor;
using testsupport::parts_of;
using testsupport::TempDir;

namespace {

// Runs a python3 + openpyxl script with the file as its argument; returns its output.
std::string openpyxl_run(const std::string& script, const std::filesystem::path& file) {
  // With -c, the file path becomes sys.argv[1] in the script. EXPECT is used because a fatal
  // ASSERT can't stand in a function that returns a value; after a failed script the caller goes
  // on with whatever was printed.
  auto r = testsupport::run_process({"/usr/bin/python3", "-c", script, file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A workbook as a teacher keeps it: a styled sheet with formulas, widths and a merged range,
// then a class sheet with one block.
void make_teacher_workbook(const std::filesystem::path& p) {
  // openpyxl numbers the sheet parts in creation order, and the expected part names in the tests
  // depend on that. Three append calls fill the class sheet, so its last used row is 3 and a
  // further block starts at row 4.
  openpyxl_run(R"py(
import sys, openpyxl
from openpyxl.styles import Font, PatternFill
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "成绩汇总"
ws["A1"] = "姓名"; ws["B1"] = "分数"
ws["A1"].font = Font(bold=True, color="FF0000")
ws["B1"].fill = PatternFill("solid", fgColor="FFFF00")
ws["A2"] = "张三"; ws["B2"] = 90
ws["A3"] = "李四"; ws["B3"] = 80
ws["B4"] = "=SUM(B2:B3)"
ws.column_dimensions["A"].width = 30
ws.merge_cells("C1:D2")
c = wb.create_sheet("初二（5）班")
c.append(["2025-03-04 09:45:12"])
c.append(["班级", "姓名"])
c.append(["初二（5）班", "王五"])
wb.save(sys.argv[1])
)py",
               p);
}

// The output from before an edit is compared with the output from after it as a plain string, so a
// lost font, fill, width or merge shows up without parsing the JSON.
const char* kDumpStyled = R"py(
import sys, json, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["成绩汇总"]
print(json.dumps({"sheets": wb.sheetnames, "bold": ws["A1"].font.b, "color": ws["A1"].font.color.rgb,
  "fill": ws["B1"].fill.fgColor.rgb, "formula": ws["B4"].value, "width": ws.column_dimensions["A"].width,
  "merged": [str(r) for r in ws.merged_cells.ranges]}, ensure_ascii=False))
)py";

// Turns rows of text into edits going down from first_row, starting in column 1. block(4, {{"t"},
// {"a", "b"}}) gives edits for (4,1), (5,1) and (5,2). Rows may differ in length, and each value
// goes in as text, so "05" keeps its zero.
std::vector<CellEdit> block(std::uint32_t first_row, const std::vector<std::vector<std::string>>& rows) {
  std::vector<CellEdit> edits;
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      edits.push_back({first_row + static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c + 1), OutCell(rows[r][c])});
  return edits;
}

}  // namespace

TEST(XlsxEdit, AppendedRowsReplaceOnlyTheirSheetPart) {
  TempDir dir;
  const auto path = dir / "stu_attendance.xlsx";
  make_teacher_workbook(path);
  const auto before = parts_of(path);
  const std::string styled_before = openpyxl_run(kDumpStyled, path);

  Editor ed(path);
  EXPECT_EQ(ed.sheet_names(), (std::vector<std::string>{"成绩汇总", "初二（5）班"}));
  EXPECT_EQ(ed.read_sheet("初二（5）班").last_used_row(), 3u);
  ed.set_cells("初二（5）班", block(4, {{"2025-03-11 09:40:00"}, {"班级", "姓名"}, {"初二（5）班", "  赵六 "}}));
  ed.save(path);

  const auto after = parts_of(path);
  // Equal counts, together with each old name being found in the loop below, prove that the set of
  // parts is the same: none added and none dropped.
  ASSERT_EQ(after.size(), before.size());
  std::vector<std::string> changed;
  for (auto& [name, bytes] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    if (after.at(name) != bytes) changed.push_back(name);
  }
  // The new text must therefore be stored in the sheet part itself. Had it gone into the shared
  // string table, that part would have changed and be listed here too.
  EXPECT_EQ(changed, (std::vector<std::string>{"xl/worksheets/sheet2.xml"}));
  EXPECT_EQ(openpyxl_run(kDumpStyled, path), styled_before);

  auto wb = testsupport::openpyxl_dump(path);
  ASSERT_EQ(wb.size(), 2u);
  // A dumped cell is a pair of type and value, so rows[5][1] is B6, with its type at [0] and its
  // value at [1]. Three rows from before plus three appended ones make six.
  auto rows = wb[1]["rows"];
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[3][0][1], "2025-03-11 09:40:00");
  EXPECT_EQ(rows[5][1][1], "  赵六 ");
  EXPECT_EQ(rows[5][1][0], "s");
  // Our reader agrees, and a second edit goes on from the new end.
  Editor again(path);
  EXPECT_EQ(again.read_sheet("初二（5）班").last_used_row(), 6u);
  EXPECT_EQ(again.read_sheet("初二（5）班").rows[5].cells[1].str(), "  赵六 ");
}

TEST(XlsxEdit, AddedSheetComesLastAndTheRestStaysByteForByte) {
  TempDir dir;
  const auto path = dir / "book.xlsx";
  make_teacher_workbook(path);
  const auto before = parts_of(path);

  Editor ed(path);
  // A refused name must leave the editor usable: the valid add_sheet that follows and the final
  // save run on the same object.
  EXPECT_THROW(ed.add_sheet("初二（5）班"), sheets::SheetError);  // taken
  ed.add_sheet("Class1");
  EXPECT_THROW(ed.add_sheet("CLASS1"), sheets::SheetError);       // taken without regard to case
  ed.set_cells("Class1", block(1, {{"2025-03-04 10:00:00"}, {"班级", "姓名", "座位号"}, {"Class1", "A", "05"}}));
  // Row 3, column 4 is D3, right after the "05" in C3. This second call must add to the row that
  // the first one filled, not replace it.
  ed.set_cells("Class1", {{3, 4, OutCell(12.5)}});
  ed.save(path);

  const auto after = parts_of(path);
  std::vector<std::string> changed, added;
  for (auto& [name, bytes] : after) {
    if (!before.count(name)) added.push_back(name);
    else if (before.at(name) != bytes) changed.push_back(name);
  }
  EXPECT_EQ(added, (std::vector<std::string>{"xl/worksheets/sheet3.xml"}));
  // A new worksheet has to be announced in three places: a content type, a relationship from the
  // workbook, and an entry in the workbook's sheet list. The names are expected in byte order, '['
  // before 'x' and '_' before 'w'.
  EXPECT_EQ(changed, (std::vector<std::string>{"[Content_Types].xml", "xl/_rels/workbook.xml.rels", "xl/workbook.xml"}));

  auto wb = testsupport::openpyxl_dump(path);
  ASSERT_EQ(wb.size(), 3u);
  EXPECT_EQ(wb[2]["name"], "Class1");
  auto rows = wb[2]["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][2], nlohmann::json::parse(R"(["s","05"])"));
  EXPECT_EQ(rows[2][3], nlohmann::json::parse(R"(["n","12.5"])"));
  EXPECT_EQ(sheets::sheet_names(path), (std::vector<std::string>{"成绩汇总", "初二（5）班", "Class1"}));
}

TEST(XlsxEdit, ReplacedFormulaLeavesTheCalculationChain) {
  TempDir dir;
  const auto path = dir / "calc.xlsx";
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  auto sheet = [&](const std::string& rows) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet " + ns + "><dimension ref=\"A1:C2\"/><sheetData>" + rows +
           "</sheetData></worksheet>";
  };
  // Sheet B has sheetId 5 although it is the second tab, and i in the chain holds that id, so
  // matching entries by tab position would miss them. B1 has a formula on both sheets, which makes
  // the address alone ambiguous. On sheet B, C1 carries the text of the formula shared by C1:C2,
  // while C2 only refers to it by si.
  testsupport::write_zip(
      path,
      {{"[Content_Types].xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>)"},
       {"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
                           rel + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
       {"xl/workbook.xml", "<workbook " + ns +
                               "><sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"B\" sheetId=\"5\" "
                               "r:id=\"rId2\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" + rel +
            "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel +
            "worksheet\" Target=\"worksheets/sheet2.xml\"/><Relationship Id=\"rId3\" Type=\"" + rel +
            "calcChain\" Target=\"calcChain.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml", sheet(R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1"><f>A1*2</f><v>2</v></c></row>)")},
       {"xl/worksheets/sheet2.xml",
        sheet(R"(<row r="1"><c r="B1" s="0"><f>A!B1+1</f><v>3</v></c><c r="C1"><f t="shared" ref="C1:C2" si="0">A!A1</f><v>1</v></c></row><row r="2"><c r="C2"><f t="shared" si="0"/><v>1</v></c></row>)")},
       {"xl/calcChain.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="B1" i="1"/><c r="B1" i="5"/><c r="C1"/><c r="C2"/></calcChain>)"}});

  // The first cell of a shared formula is refused, and nothing changes.
  {
    // C2 has no formula text of its own, so overwriting C1 would leave it referring to nothing.
    // Saving after the refusal must still work. Each block opens its own Editor and so starts from
    // what the block before it saved.
    Editor ed(path);
    EXPECT_THROW(ed.set_cells("B", {{1, 3, OutCell(std::string("x"))}}), sheets::SheetError);
    ed.save(path);
  }
  // B!B1 goes from the chain; A!B1 (same cell, other sheet) and the C cells stay, each with its sheet.
  {
    Editor ed(path);
    ed.set_cells("B", {{1, 2, OutCell(std::string("手填"))}});
    ed.save(path);
    sheets::xlsx::Package pkg(path);
    std::string chain = pkg.read("xl/calcChain.xml");
    EXPECT_NE(chain.find(R"(<c r="B1" i="1"/>)"), std::string::npos) << chain;
    EXPECT_EQ(chain.find(R"(r="B1" i="5")"), std::string::npos) << chain;
    // C1 and C2 had no i in the chain and took 5 from the B1 entry ahead of them. With that entry
    // gone they would inherit 1 from A!B1 and point to the wrong sheet, so the editor has to write
    // the id out.
    EXPECT_NE(chain.find(R"(<c r="C1" i="5"/>)"), std::string::npos) << chain;
    EXPECT_NE(chain.find(R"(<c r="C2" i="5"/>)"), std::string::npos) << chain;
  }
  // Replacing the last formulas empties the chain: it goes with its relationship and type.
  {
    Editor ed(path);
    // A!B1 becomes a number and B!C2 an empty text, so both leave the chain. C1 is still refused,
    // even with C2 replaced in the same editor, which leaves C1 as the one remaining entry and
    // keeps the chain part in the package for the read further down.
    ed.set_cells("A", {{1, 2, OutCell(5.0)}});
    ed.set_cells("B", {{2, 3, OutCell(std::string(""))}});
    EXPECT_THROW(ed.set_cells("B", {{1, 3, OutCell(1.0)}}), sheets::SheetError);
    ed.save(path);
  }
  {
    Editor ed(path);
    // Row 1 of sheet B starts at B1, so the new A1 has to go in ahead of existing cells; a
    // worksheet row lists its cells in column order.
    ed.set_cells("B", {{1, 1, OutCell(std::string("更早"))}});
    ed.save(path);
  }
  sheets::xlsx::Package pkg(path);
  std::string chain = pkg.read("xl/calcChain.xml");
  EXPECT_EQ(chain.find("C2"), std::string::npos);
  EXPECT_NE(chain.find("C1"), std::string::npos);
  auto wb = testsupport::openpyxl_dump(path);
  ASSERT_EQ(wb.size(), 2u);
  EXPECT_EQ(wb[0]["rows"][0][1], nlohmann::json::parse(R"(["n","5"])"));
  EXPECT_EQ(wb[1]["rows"][0][0], nlohmann::json::parse(R"(["s","更早"])"));
  EXPECT_EQ(wb[1]["rows"][0][1], nlohmann::json::parse(R"(["s","手填"])"));
}

TEST(XlsxEdit, EmptiedChainGoesWithItsRelationshipAndType) {
  TempDir dir;
  const auto path = dir / "one.xlsx";
  openpyxl_run(R"py(
import sys, openpyxl
wb = openpyxl.Workbook()
wb.active["A1"] = 1
wb.active["A2"] = "=A1+1"
wb.save(sys.argv[1])
)py",
               path);
  // openpyxl writes no chain: add one as Excel would have.
  auto parts = parts_of(path);
  std::vector<std::pair<std::string, std::string>> list(parts.begin(), parts.end());
  // Both entries go in just before the closing tag. Should a closing tag not be found, insert
  // would get npos and throw std::out_of_range, so a broken fixture fails at once.
  for (auto& [name, bytes] : list) {
    if (name == "[Content_Types].xml")
      bytes.insert(bytes.find("</Types>"),
                   R"(<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/>)");
    if (name == "xl/_rels/workbook.xml.rels")
      bytes.insert(bytes.find("</Relationships>"),
                   R"(<Relationship Id="rIdC" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/>)");
  }
  // The chain has a single entry, for A2, the only formula in the workbook.
  list.emplace_back("xl/calcChain.xml",
                    R"(<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="A2" i="1"/></calcChain>)");
  testsupport::write_zip(path, list);

  Editor ed(path);
  // "Sheet" is the title openpyxl gives its first sheet. Row 2, column 1 is A2, so this edit takes
  // the last entry out of the chain.
  ed.set_cells("Sheet", {{2, 1, OutCell(2.0)}});
  ed.save(path);
  auto after = parts_of(path);
  // The part, its content type and its relationship must go together: either of the other two left
  // behind would name a part that no longer exists.
  EXPECT_FALSE(after.count("xl/calcChain.xml"));
  EXPECT_EQ(after["[Content_Types].xml"].find("calcChain"), std::string::npos);
  EXPECT_EQ(after["xl/_rels/workbook.xml.rels"].find("calcChain"), std::string::npos);
  EXPECT_EQ(testsupport::openpyxl_dump(path)[0]["rows"][1][0], nlohmann::json::parse(R"(["n","2"])"));
}

TEST(XlsxEdit, TextRoundTripsExactly) {
  TempDir dir;
  const auto path = dir / "t.xlsx";
  sheets::write_xlsx_text(path, {{"x"}});
  // Each text breaks a naive writer in its own way: "_x0041_" would be read back as "A" unless its
  // underscore is escaped, the bell character is not allowed in XML 1.0, outer spaces may be
  // trimmed, markup characters need entities, and "=1+1" must not turn into a formula.
  const std::vector<std::string> texts = {"_x0041_", "a\tb\nc", std::string("bell\x07") + "!", "  两端空格  ", "<&>\"'", "=1+1"};
  {
    Editor ed(path);
    std::vector<CellEdit> edits;
    // Text i goes to row i + 2 of column B, below the "x" in A1: texts[0] to B2 and texts[5] to
    // B7. Column A stays empty in those rows, yet the reader must still place the text at cell
    // index 1.
    for (std::size_t i = 0; i < texts.size(); ++i) edits.push_back({static_cast<std::uint32_t>(i + 2), 2, OutCell(texts[i])});
    ed.set_cells("Sheet1", edits);
    ed.save(path);
  }
  auto wb = sheets::read_xlsx(path);
  auto& rows = wb.sheets[0].rows;
  ASSERT_EQ(rows.size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(rows[i + 1].number, i + 2);
    EXPECT_EQ(rows[i + 1].cells.at(1).str(), texts[i]) << i;
  }
  // (openpyxl leaves the package's _xHHHH_ escapes of inline strings as they stand, so the
  // literal "_x0041_" is checked with our reader only.)
  auto dump = testsupport::openpyxl_dump(path);
  // Dump row 2 is worksheet row 3 and so texts[1]; in the same way row 4 holds texts[3] and row 6
  // holds texts[5].
  EXPECT_EQ(dump[0]["rows"][2][1][1], "a\tb\nc");
  EXPECT_EQ(dump[0]["rows"][4][1][1], "  两端空格  ");
  EXPECT_EQ(dump[0]["rows"][6][1][1], "=1+1");
  EXPECT_EQ(dump[0]["rows"][6][1][0], "s");
}

TEST(XlsxEdit, PrefixedWorksheetAndRowsWithoutNumbers) {
  TempDir dir;
  const auto path = dir / "p.xlsx";
  const std::string ns = R"(xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  testsupport::write_simple_xlsx(path, {"S"}, {""});
  // Rewrite the sheet with a prefix and rows that carry no numbers.
  auto parts = parts_of(path);
  // Without r attributes, position decides the address: "a" is A1, the empty cell is A2 and "b" is
  // B2. New elements need the x: prefix as well, since the document declares no default namespace
  // and unprefixed ones would not belong to the worksheet.
  parts["xl/worksheets/sheet1.xml"] = "<x:worksheet " + ns +
                                      "><x:sheetData><x:row><x:c t=\"inlineStr\"><x:is><x:t>a</x:t></x:is></x:c></x:row>"
                                      "<x:row><x:c/><x:c t=\"inlineStr\"><x:is><x:t>b</x:t></x:is></x:c></x:row>"
                                      "</x:sheetData></x:worksheet>";
  testsupport::write_zip(path, {parts.begin(), parts.end()});
  Editor ed(path);
  // The edits are out of row order on purpose of coverage: one fills the empty A2, one creates row
  // 4 past the end, and one adds C1 while B1 does not exist.
  ed.set_cells("S", {{2, 1, OutCell(std::string("c"))}, {4, 1, OutCell(std::string("d"))}, {1, 3, OutCell(7.0)}});
  ed.save(path);
  auto wb = sheets::read_xlsx(path);
  auto& rows = wb.sheets[0].rows;
  // The project's reader lists only rows present in the file, here 1, 2 and 4, so rows[2] has
  // number 4. The openpyxl dump fills the gap at row 3 and counts four.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].cells.at(0).str(), "a");
  EXPECT_EQ(rows[0].cells.at(2).num(), 7.0);
  EXPECT_EQ(rows[1].cells.at(0).str(), "c");
  EXPECT_EQ(rows[1].cells.at(1).str(), "b");
  EXPECT_EQ(rows[2].number, 4u);
  EXPECT_EQ(testsupport::openpyxl_dump(path)[0]["rows"].size(), 4u);
}

TEST(XlsxEdit, SheetNameRules) {
  // Covers the characters a sheet name may not contain, the apostrophe that is refused only at
  // either end, the reserved name History in two spellings, and the length limit. The limit counts
  // characters, not bytes: 31 times "班" is 93 bytes in UTF-8 and still passes.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"初二（5）班", true},     {"初一[2]班", false},         {"a/b", false},  {"a\\b", false}, {"a?b", false},
      {"a*b", false},            {"a:b", false},               {"", false},     {"'x", false},   {"x'", false},
      {"it's", true},            {"History", false},           {"history", false},
      {std::string(31, 'a'), true}, {std::string(32, 'a'), false},
      // 31 Chinese characters fit; 32 do not.
      {[] { std::string s; for (int i = 0; i < 31; ++i) s += "班"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 32; ++i) s += "班"; return s; }(), false},
  };
  for (auto& c : cases) EXPECT_EQ(sheets::xlsx::is_valid_sheet_name(c.name), c.ok) << c.name;
}

TEST(XlsxEdit, AFailedSaveLeavesTheFile) {
  TempDir dir;
  const auto path = dir / "k.xlsx";
  sheets::write_xlsx_text(path, {{"a"}});
  const auto before = platform::read_file(path);
  Editor ed(path);
  ed.set_cells("Sheet1", {{2, 1, OutCell(std::string("b"))}});
  // The target directory does not exist, so the save fails while the edit is still held in memory.
  EXPECT_THROW(ed.save(dir / "missing" / "k.xlsx"), sheets::SheetError);
  EXPECT_THROW(ed.set_cells("nope", {{1, 1, OutCell(1.0)}}), sheets::SheetError);
  // Rows count from 1, so row 0 is out of range and is refused, not shifted.
  EXPECT_THROW(ed.set_cells("Sheet1", {{0, 1, OutCell(1.0)}}), sheets::SheetError);
  EXPECT_EQ(platform::read_file(path), before);
  EXPECT_THROW(Editor(dir / "none.xlsx"), sheets::SheetError);
  // The constructor itself must throw, both for a file that is absent and for one that exists but
  // is no zip archive.
  testsupport::write_text(dir / "bad.xlsx", "not a zip");
  EXPECT_THROW(Editor(dir / "bad.xlsx"), sheets::SheetError);
}
