// The archive of a folder sent to the whole class (or, packed, to one machine): one ZIP file,
// stored or deflated as a sample of its largest files decides, held in memory or mapped
// read-only from a temporary folder, with its SHA-256. Every send reads the same bytes
// through `view`, at the same time, without copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesend/digest.h"

namespace filesend {

struct ArchiveMeta {
  std::string temp_dir;      // made for this archive (in both modes; it holds the file on disk)
  std::string archive_name;  // display_name + ".zip"
  std::string display_name;  // the folder's own name
  std::optional<std::string> archive_path;  // the file, when the archive is on disk
  int file_handle = -1;                     // open for reading while on disk
  const char* archive_map = nullptr;        // read-only mapping of the file
  std::size_t map_size = 0;
  std::shared_ptr<std::string> data;        // the archive, when held in memory
  std::string_view view;                    // the bytes every send reads
  std::string compress_mode;                // "deflate" or "store"
  std::optional<double> compress_ratio;     // the sample's ratio; absent without sampling
  std::int64_t total_size = 0;
  std::string archive_hash;
  // What the folder holds that is not packed: symbolic links (not followed) and special files,
  // as "name（reason）" relative to the folder's parent.
  std::vector<std::string> skipped;
  // Set by the caller before any send.
  std::string dest_path;
  std::optional<std::int64_t> chunk_size;

  ArchiveMeta() = default;
  ArchiveMeta(const ArchiveMeta&) = delete;
  ArchiveMeta& operator=(const ArchiveMeta&) = delete;
  ~ArchiveMeta();

  // The digest of every chunk of `chunk_size` bytes of `view`, for protocol version 1: computed
  // once for all the exchanges that send this archive, whichever reaches a chunk first.
  PieceDigests& chunk_digests(std::int64_t chunk_size) const;

 private:
  friend void _cleanup_broadcast_archive(ArchiveMeta* meta);
  mutable std::mutex digests_mu_;
  mutable std::vector<std::unique_ptr<PieceDigests>> digests_;
};
using ArchiveRef = std::shared_ptr<ArchiveMeta>;

// Packs `source_path`. `temp_parent` is where the temporary folder goes (empty: $TMPDIR or
// /tmp). Throws std::runtime_error when a file cannot be read or the archive cannot be written.
ArchiveRef _create_broadcast_archive(const std::string& source_path, const std::filesystem::path& temp_parent = {});
// Releases the view, the mapping, the file and the temporary folder; harmless twice.
void _cleanup_broadcast_archive(ArchiveMeta* meta);

// (worth compressing, ratio of a level-1 trial over up to `sample_bytes` of the largest files).
std::pair<bool, double> _estimate_compressibility(const std::string& source_path, std::int64_t sample_bytes = -1);

}  // namespace filesend
