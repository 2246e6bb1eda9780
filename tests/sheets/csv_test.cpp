/*
 * Checks the CSV layer in both directions: bytes are decoded, split into a header and rows of
 * optional text, and rows are encoded back to bytes. The in-memory functions are tested directly,
 * while read_csv_table and write_csv run against files in a temporary folder that each such test
 * creates for itself. Failures are expected as SheetError, and several tests pin its exact message
 * or code.
 */
#include <gtest/gtest.h>

#include "sheets/csv.h"
#include "sheets/error.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

using sheets::Encoding;
using testsupport::TempDir;
using testsupport::write_text;

namespace {
const std::string kBom = "\xEF\xBB\xBF";
// Every character here exists in GBK, so the same text can serve the UTF-8 and GBK cases.
const std::string kRoster = "班级,姓名,座位号,学生机IP\r\n初一(2)班,张三,01,192.168.5.11\r\n初一(2)班,李四,02,192.168.5.12\r\n";

sheets::TextCell t(const char* s) { return std::string(s); }
}  // namespace

TEST(CsvRead, EncodingCascadePicksTheFirstThatReads) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    Encoding expect;
  } cases[] = {
      {"bom.csv", kBom + kRoster, Encoding::Utf8Sig},
      {"plain.csv", kRoster, Encoding::Utf8Sig},
      {"gbk.csv", testsupport::encode_as(kRoster, "GBK"), Encoding::Gbk},
      // A character outside GBK (four bytes in GB18030) is only read by the last slot.
      {"gb18030.csv", testsupport::encode_as("班级,姓名\r\n一班,\U00020000\r\n", "GB18030"), Encoding::Ansi},
  };
  // A file without a mark is also reported as Utf8Sig, so that result does not tell whether a mark
  // was present.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / c.name, c.bytes);
    auto r = sheets::read_csv_table(dir / c.name);
    EXPECT_EQ(r.encoding, c.expect);
    EXPECT_EQ(r.table.columns.front(), "班级");  // no stray byte-order mark
    ASSERT_FALSE(r.table.rows.empty());
    EXPECT_EQ(r.table.rows[0][0], t(c.expect == Encoding::Ansi ? "一班" : "初一(2)班"));
  }
  auto gbk = sheets::read_csv_table(dir / "gbk.csv");
  EXPECT_EQ(gbk.table.rows[1], (sheets::TextRow{t("初一(2)班"), t("李四"), t("02"), t("192.168.5.12")}));
}

TEST(CsvRead, StrictUtf8KeepsTheMarkWhenAskedWithoutSig) {
  EXPECT_EQ(sheets::decode(kBom + "a", Encoding::Utf8), kBom + "a");
  EXPECT_EQ(sheets::decode(kBom + "a", Encoding::Utf8Sig), "a");
  // In order: an overlong form of "/", the surrogate U+D800, a code point above U+10FFFF, and a
  // three-byte character cut after two bytes.
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE4\xB8"}) {
    EXPECT_THROW(sheets::decode(bad, Encoding::Utf8), sheets::SheetError) << bad;
  }
  // 0x81 opens a two-byte GBK character, and the second byte is absent.
  EXPECT_THROW(sheets::decode("\x81", Encoding::Gbk), sheets::SheetError);
}

TEST(CsvRead, CellsStayTextAndEmptyCellsAreMissing) {
  auto table = sheets::csv_table(
      "座位号,学生机IP,备注,,备注\n"
      "01,010.0.0.1,\"a,b\",x,\"say \"\"hi\"\"\"\r\n"
      "\n"
      ",,,,\n"                 // every cell empty: skipped
      "02,,\"two\nlines\"\r"  // a line ending in CR alone
      "03\n");
  // A blank header is named by its zero-based position, and a repeated one gets a numeric suffix.
  EXPECT_EQ(table.columns, (std::vector<std::string>{"座位号", "学生机IP", "备注", "Unnamed: 3", "备注.1"}));
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0], (sheets::TextRow{t("01"), t("010.0.0.1"), t("a,b"), t("x"), t("say \"hi\"")}));
  EXPECT_EQ(table.rows[1], (sheets::TextRow{t("02"), std::nullopt, t("two\nlines"), std::nullopt, std::nullopt}));
  // A row shorter than the header is padded with missing cells up to its width.
  EXPECT_EQ(table.rows[2], (sheets::TextRow{t("03"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // text() gives "" for a missing cell, though the row itself holds nullopt.
  EXPECT_EQ(table.text(1, 1), "");
}

TEST(CsvRead, UniqueNamesNeverCollideWithExistingOnes) {
  // The second "a" cannot become "a.1", which is taken, so it gets "a.2" and the last one "a.3".
  // The blank at position 3 claims "Unnamed: 3" first, which pushes the literal header of that
  // name to "Unnamed: 3.1".
  EXPECT_EQ(sheets::unique_column_names({t("a"), t("a.1"), t("a"), std::nullopt, t("Unnamed: 3"), t("a")}),
            (std::vector<std::string>{"a", "a.1", "a.2", "Unnamed: 3", "Unnamed: 3.1", "a.3"}));
}

TEST(CsvRead, UnparsableTextsFailWithTheirReason) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "No columns to parse from file"},
      {"\r\n\n", "No columns to parse from file"},
      {"a,b\n1,2\n\n1,2,3\n", "Expected 2 fields in line 4, saw 3"},
      {"a,b\n1,\"open\n", "EOF inside string starting at line 2"},
  };
  for (auto& c : cases) {
    try {
      sheets::csv_table(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const sheets::SheetError& e) {
      EXPECT_EQ(e.kind(), "CsvError");
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Every encoding fails the same way: the last failure is what the caller sees.
  TempDir dir;
  // Plain ASCII decodes alike in all the encodings, so it is the field count that fails.
  write_text(dir / "bad.csv", "a,b\n1,2,3\n");
  try {
    sheets::read_csv_table(dir / "bad.csv");
    ADD_FAILURE();
  } catch (const sheets::SheetError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected 2 fields in line 2, saw 3");
  }
  EXPECT_THROW(sheets::read_csv_table(dir / "missing.csv"), sheets::SheetError);
}

TEST(CsvWrite, BomCrLfAndQuotingOnlyWhereNeeded) {
  std::vector<std::vector<std::string>> rows = {
      {"班级", "姓名", "换座原因"},
      {"初一(2)班", "张三", "05-->07,机器坏了"},
      {"", "say \"hi\"", "a\nb"},
      {"=1+1", " lead", "cr\r"},
  };
  // A comma, quote, LF or CR forces quotes; a leading space does not.
  EXPECT_EQ(sheets::encode_csv(rows), kBom +
                                          "班级,姓名,换座原因\r\n"
                                          "初一(2)班,张三,\"05-->07,机器坏了\"\r\n"
                                          ",\"say \"\"hi\"\"\",\"a\nb\"\r\n"
                                          "=1+1, lead,\"cr\r\"\r\n");
  // A row of one empty field is quoted, or it would read back as an empty line.
  EXPECT_EQ(sheets::encode_csv({{"a"}, {""}}), kBom + "a\r\n\"\"\r\n");

  TempDir dir;
  sheets::write_csv(dir / "out.csv", rows);
  auto back = sheets::read_csv_table(dir / "out.csv").table;
  // The first written row returns as the header, so data row 0 below is rows[1]. The names match
  // only because they are distinct and not empty.
  EXPECT_EQ(back.columns, rows[0]);
  EXPECT_EQ(back.text(0, 2), "05-->07,机器坏了");
  EXPECT_EQ(back.text(1, 2), "a\nb");
  // The CR survives because it was quoted; bare, it would end the line.
  EXPECT_EQ(back.text(2, 2), "cr\r");
}

TEST(CsvWrite, FailureCarriesTheSystemError) {
  TempDir dir;
  try {
    // The parent folder does not exist and write_csv does not create it, so opening the file fails
    // with ENOENT.
    sheets::write_csv(dir / "no-such-folder" / "x.csv", {{"a"}});
    ADD_FAILURE();
  } catch (const sheets::SheetError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}
