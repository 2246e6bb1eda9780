/*
 * Opens a compound file held in memory and hands out the streams of its root storage by name. The
 * constructor works in a fixed order because each step needs the one before: the header gives the
 * sector size, the sector table lets chain follow links, chain reads the directory, and the root
 * entry leads to the mini stream. After that root_stream finds an entry and picks the regular or
 * the mini table by its size. Structural damage met on the way ends in a SheetError through
 * damaged.
 */
#include "sheets/cfb.h"

#include <algorithm>

#include "sheets/error.h"

namespace sheets::cfb {

namespace {

constexpr std::uint32_t kMaxRegular = 0xFFFFFFFA;  // sector numbers above are marks
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::size_t kHeaderDifat = 109;
constexpr std::size_t kEntrySize = 128;

bool same_name(const std::u16string& a, std::string_view b) {
  // Compares UTF-16 units with bytes one to one, which works because a unit outside ASCII is
  // refused below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t c = a[i];
    if (c >= 0x80) return false;
    auto low = [](unsigned x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
    if (low(c) != low(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

void damaged(const std::string& why) {
  throw SheetError("XlsError", "cannot read the .xls file: it is damaged (" + why + ")");
}

File::File(std::string_view bytes) : data_(bytes) {
  // The 512 byte minimum covers every header read below: the last of the 109 list entries at 0x4C
  // ends exactly at byte 512.
  if (bytes.size() < 512 || bytes.substr(0, kSignature.size()) != kSignature)
    throw SheetError("XlsError", "cannot read the .xls file: it is not an Excel workbook (no compound file header)");
  if (u16(bytes, 0x1C) != 0xFFFE) damaged("unknown byte order mark");
  const std::uint16_t shift = u16(bytes, 0x1E), mini_shift = u16(bytes, 0x20);
  if (shift != 9 && shift != 12) damaged("sector size 2^" + std::to_string(shift));
  if (mini_shift != 6) damaged("mini sector size 2^" + std::to_string(mini_shift));
  const bool v3 = u16(bytes, 0x1A) == 3;
  sector_size_ = 1u << shift;
  mini_sector_size_ = 1u << mini_shift;
  mini_cutoff_ = u32(bytes, 0x38);
  // Must come before the subtraction below, which is unsigned and would wrap for a file shorter
  // than one 4096 byte sector.
  if (bytes.size() < sector_size_) damaged("the header is cut short");
  // The header takes up one sector and a partial last sector still counts: 1300 bytes with 512
  // byte sectors give 2, the second holding 276 bytes.
  const std::uint64_t sectors = (bytes.size() - sector_size_ + sector_size_ - 1) / sector_size_;
  // The cap keeps the special marks at or above sector_count_, so a mark used as a sector number
  // fails the range checks.
  sector_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, kMaxRegular));

  // The allocation table: its sectors are listed in the header, then in a chain of further
  // list sectors, each ending with the number of the next.
  const std::uint32_t fat_sectors = u32(bytes, 0x2C);
  if (fat_sectors > sector_count_) damaged("more table sectors than the file holds");
  std::vector<std::uint32_t> fat_list;
  for (std::size_t i = 0; i < kHeaderDifat && fat_list.size() < fat_sectors; ++i) fat_list.push_back(u32(bytes, 0x4C + 4 * i));
  std::vector<bool> seen_list(sector_count_);
  // The last slot of a list sector is the link to the next one, so 512 bytes hold 127 entries and
  // the link at offset 508.
  const std::size_t per_list = sector_size_ / 4 - 1;
  for (std::uint32_t s = u32(bytes, 0x44); fat_list.size() < fat_sectors;) {
    if (s >= sector_count_) damaged("the sector table list points outside the file");
    if (seen_list[s]) damaged("the sector table list loops");
    seen_list[s] = true;
    std::string_view list = sector(s);
    if (list.size() < sector_size_) damaged("the sector table list is cut short");
    for (std::size_t i = 0; i < per_list && fat_list.size() < fat_sectors; ++i) fat_list.push_back(u32(list, 4 * i));
    s = u32(list, 4 * per_list);
  }
  fat_.reserve(static_cast<std::size_t>(fat_sectors) * (sector_size_ / 4));
  for (std::uint32_t s : fat_list) {
    if (s >= sector_count_) damaged("a table sector lies outside the file");
    std::string_view part = sector(s);
    if (part.size() < sector_size_) damaged("a table sector is cut short");
    for (std::size_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(u32(part, 4 * i));
  }

  // The directory is read without a size, up to its end mark; fat_ must be complete by now because
  // chain follows it.
  const std::string dir = chain(u32(bytes, 0x30), std::nullopt, false);
  for (std::size_t at = 0; at + kEntrySize <= dir.size(); at += kEntrySize) {
    std::string_view e(dir.data() + at, kEntrySize);
    Entry entry;
    // The recorded name length is capped at the 64 bytes of the name field, so a wrong length
    // cannot run into the fields after it.
    const std::size_t name_bytes = std::min<std::size_t>(u16(e, 64), 64);
    for (std::size_t i = 0; i + 1 < name_bytes; i += 2) entry.name.push_back(static_cast<char16_t>(u16(e, i)));
    while (!entry.name.empty() && entry.name.back() == 0) entry.name.pop_back();
    entry.type = static_cast<std::uint8_t>(e[66]);
    entry.left = u32(e, 68);
    entry.right = u32(e, 72);
    entry.child = u32(e, 76);
    entry.start = u32(e, 116);
    // For version 3 the size is taken from the low four bytes alone; the upper four are ignored.
    entry.size = v3 ? u32(e, 120) : u64(e, 120);
    entries_.push_back(std::move(entry));
  }
  if (entries_.empty() || entries_[0].type != 5) damaged("no root directory entry");

  // The root entry's own start and size describe the mini stream, which itself lies in regular
  // sectors. Mini chains can be read once both it and mini_fat_ are loaded.
  if (entries_[0].size > 0) mini_stream_ = chain(entries_[0].start, entries_[0].size, false);
  if (u32(bytes, 0x40) > 0) mini_fat_ = table_of(chain(u32(bytes, 0x3C), std::nullopt, false));

  // The root's children form a tree through their left, right and child links.
  std::vector<bool> seen(entries_.size());
  // The walk starts at the root's child and follows left and right but not the child of other
  // entries, so contents of nested storages are not listed.
  std::vector<std::uint32_t> todo{entries_[0].child};
  while (!todo.empty()) {
    const std::uint32_t id = todo.back();
    todo.pop_back();
    if (id == kNoStream) continue;
    if (id >= entries_.size()) damaged("a directory link points past the directory");
    // Entry 0 is the root itself and cannot be its own descendant. Refusing repeats also bounds
    // the walk by the number of entries.
    if (seen[id] || id == 0) damaged("the directory tree loops");
    seen[id] = true;
    root_children_.push_back(id);
    todo.push_back(entries_[id].left);
    todo.push_back(entries_[id].right);
  }
}

std::vector<std::uint32_t> File::table_of(const std::string& bytes) const {
  std::vector<std::uint32_t> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(u32(bytes, i));
  return out;
}

std::string_view File::sector(std::uint32_t index) const {
  // Sector 0 starts after the header, hence the + 1. The product is 64-bit because a large index
  // times the sector size would overflow 32 bits. The last sector may come back short.
  const std::uint64_t at = (static_cast<std::uint64_t>(index) + 1) * sector_size_;
  if (at >= data_.size()) damaged("a sector lies outside the file");
  return data_.substr(static_cast<std::size_t>(at), sector_size_);
}

std::string File::chain(std::uint32_t start, std::optional<std::uint64_t> size, bool mini) const {
  const std::uint32_t unit = mini ? mini_sector_size_ : sector_size_;
  const std::vector<std::uint32_t>& table = mini ? mini_fat_ : fat_;
  const std::size_t count = mini ? (mini_stream_.size() + unit - 1) / unit : sector_count_;
  std::string out;
  if (size && *size == 0) return out;
  // Bounded by what the sectors can hold, so a huge recorded size does not lead to a huge
  // allocation.
  if (size) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, static_cast<std::uint64_t>(count) * unit)));
  std::vector<bool> seen(count);
  for (std::uint32_t s = start; !size || out.size() < *size;) {
    if (s == kEndOfChain) {
      if (size) damaged("a stream ends before its recorded length");
      break;
    }
    if (s >= count) damaged("a sector chain points outside the file");
    if (seen[s]) damaged("a sector chain loops");
    seen[s] = true;
    std::string_view part = mini ? std::string_view(mini_stream_).substr(static_cast<std::size_t>(s) * unit, unit) : sector(s);
    // Trims the last sector to the recorded size: 1000 bytes in 512 byte sectors take 512 and then
    // 488.
    if (size) part = part.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), *size - out.size())));
    out.append(part);
    // A sector without a table entry has no next link. That ends a chain read without a size, and
    // is damage if a sized stream still lacks bytes.
    if (s >= table.size()) {
      if (size && out.size() < *size) damaged("a sector chain leaves the sector table");
      break;
    }
    s = table[s];
  }
  return out;
}

std::optional<std::string> File::root_stream(std::string_view name) const {
  for (std::uint32_t id : root_children_) {
    const Entry& e = entries_[id];
    if (e.type != 2 || !same_name(e.name, name)) continue;
    // Streams below the cutoff live in the mini stream, so their start is a mini sector number and
    // must be looked up in the other table.
    return chain(e.start, e.size, e.size < mini_cutoff_);
  }
  return std::nullopt;
}

}  // namespace sheets::cfb
