#include "support/xls_support.h"

#include <cstring>

#include "text/pytext.h"

namespace testsupport::xls {

std::string u16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string u32(std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }
std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof v);
  return u32(static_cast<std::uint32_t>(bits)) + u32(static_cast<std::uint32_t>(bits >> 32));
}

std::string record(std::uint16_t type, const std::string& body) { return u16(type) + u16(body.size()) + body; }

std::string text(const std::string& utf8, bool wide) {
  std::u32string cps = ::text::utf8_decode(utf8);
  std::string units;
  std::size_t count = 0;
  for (char32_t c : cps) {
    if (!wide) {
      units.push_back(static_cast<char>(c));
      ++count;
    } else if (c >= 0x10000) {
      units += u16(0xD800 + ((c - 0x10000) >> 10)) + u16(0xDC00 + ((c - 0x10000) & 0x3FF));
      count += 2;
    } else {
      units += u16(c);
      ++count;
    }
  }
  return u16(count) + std::string(1, wide ? '\x01' : '\x00') + units;
}

namespace {
std::string cell(unsigned row, unsigned col, unsigned xf = 0) { return u16(row) + u16(col) + u16(xf); }
}  // namespace

std::string label(unsigned row, unsigned col, const std::string& utf8) { return record(0x0204, cell(row, col) + text(utf8)); }
std::string number(unsigned row, unsigned col, double v, unsigned xf) { return record(0x0203, cell(row, col, xf) + f64(v)); }
std::string rk(unsigned row, unsigned col, std::uint32_t rk_value) { return record(0x027E, cell(row, col) + u32(rk_value)); }
std::string boolerr(unsigned row, unsigned col, unsigned value, bool error) {
  return record(0x0205, cell(row, col) + std::string{static_cast<char>(value), static_cast<char>(error ? 1 : 0)});
}

std::string formula(unsigned row, unsigned col, const std::string& result, const std::string& expression) {
  return record(0x0006, cell(row, col) + result + u16(0) + u32(0) + u16(expression.size()) + expression);
}
std::string number_result(double v) { return f64(v); }
std::string special_result(unsigned kind, unsigned value) {
  return std::string{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0, '\xFF', '\xFF'};
}
std::string string_record(const std::string& utf8) { return record(0x0207, text(utf8)); }

std::string workbook(const std::vector<std::string>& globals, const std::vector<std::pair<std::string, std::string>>& sheets) {
  auto bof = [](unsigned kind) { return record(0x0809, u16(0x0600) + u16(kind) + u16(0x0DBB) + u16(0x07CC) + u32(0) + u32(6)); };
  const std::string eof = record(0x000A, "");
  std::string head = bof(0x0005);
  for (const auto& g : globals) head += g;
  std::vector<std::string> entries;
  std::size_t size = head.size() + eof.size();
  for (const auto& [name, records] : sheets) {
    // A one-byte count, then the name as UTF-16 (two bytes a unit after the flags byte).
    std::string t = text(name);
    entries.push_back(std::string(1, t[0]) + t.substr(2));
    size += 4 + 6 + entries.back().size();
  }
  std::string out = head;
  std::size_t offset = size;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    out += record(0x0085, u32(offset) + std::string{0, 0} + entries[i]);
    offset += bof(0x0010).size() + sheets[i].second.size() + eof.size();
  }
  out += eof;
  for (const auto& [name, records] : sheets) out += bof(0x0010) + records + eof;
  return out;
}

std::string compound_file(std::string stream, const std::string& name) {
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;
  if (stream.size() < 4096) stream.resize(4096, '\0');
  stream.resize((stream.size() + 511) / 512 * 512, '\0');
  const std::uint32_t data = static_cast<std::uint32_t>(stream.size() / 512);
  std::uint32_t fats = 1;
  while (fats * 128 < fats + 1 + data) ++fats;
  std::string header = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(16, '\0') + u16(0x3E) + u16(3) + u16(0xFFFE) +
                       u16(9) + u16(6) + std::string(6, '\0') + u32(0) + u32(fats) + u32(fats) + u32(0) + u32(4096) +
                       u32(kEnd) + u32(0) + u32(kEnd) + u32(0);
  for (std::uint32_t i = 0; i < 109; ++i) header += u32(i < fats ? i : kFree);
  std::string fat;
  for (std::uint32_t i = 0; i < fats; ++i) fat += u32(kFatSector);
  fat += u32(kEnd);  // the directory
  for (std::uint32_t i = 0; i < data; ++i) fat += u32(i + 1 < data ? fats + 2 + i : kEnd);
  while (fat.size() < fats * 512) fat += u32(kFree);
  auto entry = [](const std::string& n, unsigned type, std::uint32_t child, std::uint32_t start, std::uint32_t size) {
    std::string e;
    for (char c : n) e += u16(static_cast<unsigned char>(c));
    e += u16(0);
    e.resize(64, '\0');
    e += u16((n.size() + 1) * 2) + std::string{static_cast<char>(type), 1} + u32(kFree) + u32(kFree) + u32(child);
    e += std::string(16 + 4 + 16, '\0') + u32(start) + u32(size) + u32(0);
    return e;
  };
  std::string dir = entry("Root Entry", 5, 1, kEnd, 0) + entry(name, 2, kFree, fats + 1, static_cast<std::uint32_t>(stream.size()));
  dir.resize(512, '\0');
  return header + fat + dir + stream;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

std::string with_looping_directory_chain(std::string compound) {
  const std::uint32_t dir_sector = u32_at(compound, 0x30);
  const std::size_t fat = (u32_at(compound, 0x4C) + 1) * 512;
  compound.replace(fat + 4 * dir_sector, 4, u32(dir_sector));
  return compound;
}

}  // namespace testsupport::xls
