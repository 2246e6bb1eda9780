// Hand-made .xls workbooks for tests: BIFF8 records and a compound file around them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::xls {

std::string u16(unsigned v);
std::string u32(std::uint32_t v);
std::string f64(double v);

// One record: type, length and body.
std::string record(std::uint16_t type, const std::string& body);
// A text as records hold it: a two-byte count, a flags byte and UTF-16 units (single low bytes
// when `wide` is false, for Latin-1 texts).
std::string text(const std::string& utf8, bool wide = true);

// Cell records.
std::string label(unsigned row, unsigned col, const std::string& utf8);
std::string number(unsigned row, unsigned col, double v, unsigned xf = 0);
std::string rk(unsigned row, unsigned col, std::uint32_t rk_value);
std::string boolerr(unsigned row, unsigned col, unsigned value, bool error);
// A FORMULA record with its 8-byte stored result and parsed expression.
std::string formula(unsigned row, unsigned col, const std::string& result, const std::string& expression);
std::string number_result(double v);
// Results of kind 0 (text, in a STRING record that follows), 1 (boolean), 2 (error), 3 (empty text).
std::string special_result(unsigned kind, unsigned value = 0);
std::string string_record(const std::string& utf8);

// A workbook stream: the globals (BOF, `globals`, one sheet entry per sheet, EOF), then each
// sheet's substream (BOF, its records, EOF).
std::string workbook(const std::vector<std::string>& globals,
                     const std::vector<std::pair<std::string, std::string>>& sheets);

// `stream` as the one stream `name` of a compound file with 512-byte sectors (padded to 4096
// bytes, so that it is no mini stream).
std::string compound_file(std::string stream, const std::string& name = "Workbook");

// The little-endian four bytes of `bytes` at `at`.
std::uint32_t u32_at(const std::string& bytes, std::size_t at);
// A compound file whose directory chain comes back to its own first sector (its entry in the
// first FAT sector names that sector again): a damaged file whose sector chain loops.
std::string with_looping_directory_chain(std::string compound);

}  // namespace testsupport::xls
