// The compound file container of .xls workbooks: a small file system of fixed-size sectors
// linked by an allocation table, with a directory of named streams. Read from bytes in memory;
// every offset and length is checked against the file, a sector chain never leaves the file
// and a chain that comes back to a sector it has passed is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sheets::cfb {

// The eight bytes every compound file starts with.
inline constexpr std::string_view kSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

// Little-endian integers at `at` of `d` (the caller has checked the bounds).
inline std::uint16_t u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}
inline std::uint32_t u32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(u16(d, at)) | static_cast<std::uint32_t>(u16(d, at + 2)) << 16;
}
inline std::uint64_t u64(std::string_view d, std::size_t at) {
  return static_cast<std::uint64_t>(u32(d, at)) | static_cast<std::uint64_t>(u32(d, at + 4)) << 32;
}

// Throws SheetError ("XlsError") telling that the file is damaged and why.
[[noreturn]] void damaged(const std::string& why);

class File {
 public:
  // Reads the header, the allocation tables and the directory of `bytes`, which must stay
  // alive as long as the File. Throws SheetError ("XlsError") for anything that is no sound
  // compound file.
  explicit File(std::string_view bytes);

  // The bytes of the stream named `name` directly in the root storage (ASCII letters compared
  // without regard to case); nothing when there is none. Throws SheetError for a damaged stream.
  std::optional<std::string> root_stream(std::string_view name) const;

 private:
  struct Entry {
    std::u16string name;
    std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    std::uint32_t left = 0, right = 0, child = 0, start = 0;
    std::uint64_t size = 0;
  };

  // The bytes of the chain that starts at `start`: `size` bytes of it, or, without a size,
  // every sector up to the end-of-chain mark.
  std::string chain(std::uint32_t start, std::optional<std::uint64_t> size, bool mini) const;
  std::string_view sector(std::uint32_t index) const;
  std::vector<std::uint32_t> table_of(const std::string& bytes) const;

  std::string_view data_;
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_sector_size_ = 64;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint32_t sector_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::string mini_stream_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> root_children_;  // directory entries directly in the root storage
};

}  // namespace sheets::cfb
