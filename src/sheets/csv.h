// CSV files: decoding with an encoding cascade, parsing, and writing.
//
// Parsing follows the common spreadsheet dialect: fields separated by commas, a field may be
// quoted with double quotes (a doubled quote inside stands for one), a quoted field may hold
// commas and line breaks, and lines end in LF, CR LF or CR. Empty lines are skipped.
//
// Writing: UTF-8 with a byte-order mark, a field quoted only when it holds a comma, a double
// quote or a line break (and a lone empty field, which would otherwise read as an empty line),
// and CR LF after every line, the last one included.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/table.h"

namespace sheets {

enum class Encoding {
  Utf8Sig,  // UTF-8; a leading byte-order mark is dropped
  Utf8,     // strict UTF-8; a byte-order mark stays in the text
  Gbk,
  Gb2312,
  Ansi,     // the Windows code page of Chinese systems: read as GB18030, its superset
};

// "utf-8-sig", "utf-8", "gbk", "gb2312", "ansi".
const char* encoding_name(Encoding e);

// Bytes to UTF-8 text; throws SheetError (kind "DecodeError") on bytes invalid in `e`.
std::string decode(std::string_view bytes, Encoding e);
// UTF-8 text to bytes in `e` (Utf8Sig and Utf8 give the text as it is, without a byte-order
// mark); throws SheetError (kind "EncodeError") on a character `e` cannot hold.
std::string encode(std::string_view utf8, Encoding e);

// Records of a CSV text, empty lines left out. Throws SheetError (kind "CsvError") on a quoted
// field that never ends.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

// A CSV text as a table: the first record is the header row. Throws SheetError ("CsvError")
// for a text without any record ("No columns to parse from file") and for a record with more
// fields than the header ("Expected 3 fields in line 5, saw 4").
Table csv_table(std::string_view text);

// The encodings a seat file is tried in, in order.
const std::vector<Encoding>& seat_file_encodings();

struct CsvRead {
  Table table;
  Encoding encoding;
};

// Reads the file afresh in each encoding in turn; the first that decodes and parses wins.
// Throws the last attempt's SheetError when none does.
CsvRead read_csv_table(const std::filesystem::path& path, const std::vector<Encoding>& encodings = seat_file_encodings());

// The bytes of a CSV file holding `rows`.
std::string encode_csv(const std::vector<std::vector<std::string>>& rows);

// Writes `rows` to `path` through a temporary sibling; throws SheetError on failure, leaving
// any old file as it was.
void write_csv(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& rows);

}  // namespace sheets
