// SHA-256 (FIPS 180-4) in lower-case hexadecimal, over bytes in memory or a file's content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace filesend {

std::string sha256_hex(std::string_view data);
// Reads the file in pieces of 1 MiB; throws std::runtime_error when it cannot be read.
std::string _compute_sha256(const std::filesystem::path& file_path);

// The digests of a byte view cut into pieces of `piece_size` (the last one shorter), each
// computed once however many threads ask for it: the first to ask computes it, the others wait
// for that and share the result. The view must outlive the object and not change.
class PieceDigests {
 public:
  PieceDigests(std::string_view bytes, std::int64_t piece_size);
  std::string_view bytes() const { return bytes_; }
  std::int64_t piece_size() const { return piece_; }
  std::size_t count() const { return count_; }
  // The lower-case hexadecimal SHA-256 of piece `index` (< count()).
  const std::string& at(std::size_t index);

 private:
  struct Slot {
    std::once_flag once;
    std::string hex;
  };
  std::string_view bytes_;
  std::int64_t piece_;
  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace filesend
