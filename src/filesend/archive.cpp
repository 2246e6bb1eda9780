#include "filesend/archive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

#include "filesend/digest.h"
#include "filesend/file_exchange.h"
#include "shell/constants.h"
#include "shell/print.h"

namespace filesend {

namespace fs = std::filesystem;

namespace {

// The folders and files below `top`, top-down: a folder, then its files, then its subfolders
// one after another, in listing order. Symbolic links are not followed (to a folder or to a
// file) and special files (sockets, devices, FIFOs) are not read: both are left out and, when
// `skipped` is given, named there with the reason. A folder that cannot be listed is skipped.
struct WalkFolder {
  fs::path path;
  std::vector<fs::path> files;
};
using Skipped = std::vector<std::pair<fs::path, std::string>>;
void walk(const fs::path& top, std::vector<WalkFolder>& out, Skipped* skipped) {
  WalkFolder here{top, {}};
  std::vector<fs::path> subfolders;
  std::error_code ec;
  fs::directory_iterator it(top, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code e2;
    const fs::path p = it->path();
    if (auto why = entry_left_out(*it)) {
      if (skipped) skipped->emplace_back(p, *why);
    } else if (it->is_directory(e2)) {
      subfolders.push_back(p);
    } else {
      here.files.push_back(p);  // one whose kind cannot be read fails when it is packed
    }
  }
  out.push_back(std::move(here));
  for (auto& sub : subfolders) walk(sub, out, skipped);
}

std::vector<WalkFolder> walk(const fs::path& top, Skipped* skipped = nullptr) {
  std::vector<WalkFolder> out;
  walk(top, out, skipped);
  return out;
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p.empty() ? fs::path(".") : p, ec);
  return a.lexically_normal();
}

std::string relative_name(const fs::path& p, const fs::path& base_abs) {
  fs::path rel = absolute_normal(p).lexically_relative(base_abs);
  std::string s = rel.generic_string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string display_name_of(const std::string& source_path) {
  fs::path n = fs::path(source_path).lexically_normal();
  std::string s = n.generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s).filename().string();
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string mb(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", bytes / 1048576.0);
  return buf;
}

std::string make_temp_dir(const fs::path& parent_in) {
  std::error_code ec;
  fs::path parent = parent_in.empty() ? fs::temp_directory_path(ec) : parent_in;
  if (parent.empty()) parent = "/tmp";
  std::string templ = (parent / "broadcast_XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("无法创建临时文件夹 " + templ + ": " + std::strerror(errno));
  return buf.data();
}

// An archive without entries: the end record alone.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

struct ZipWriter {
  zip_t* za = nullptr;
  zip_source_t* memory = nullptr;  // the in-memory target, kept past the close
  zip_int32_t method = ZIP_CM_DEFLATE;
  zip_uint32_t level = 1;
  std::set<std::string> added_dirs;
  int entries = 0;

  ~ZipWriter() {
    if (za) zip_discard(za);
    if (memory) zip_source_free(memory);
  }
  [[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + zip_strerror(za)); }
  void compression(zip_int64_t idx) {
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, level) != 0) fail("设置压缩方式失败");
  }
  void dir(const std::string& name) {
    if (added_dirs.count(name)) return;
    zip_int64_t idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_GUESS);
    if (idx < 0) fail("写入文件夹 " + name + " 失败");
    compression(idx);
    added_dirs.insert(name);
    ++entries;
  }
  void file(const fs::path& path, const std::string& name) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (!ec && !fs::is_regular_file(st)) throw std::runtime_error(path.string() + ": 不是普通文件");
    zip_source_t* src = zip_source_file(za, path.c_str(), 0, -1);
    if (!src) fail("无法读取 " + path.string());
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      fail("写入 " + name + " 失败");
    }
    compression(idx);
    ++entries;
  }
  // Writes the central directory; false when nothing was added (the caller writes the end
  // record itself then: the library would leave no archive at all).
  bool close() {
    if (entries == 0) return false;
    if (zip_close(za) != 0) fail("写入归档失败");
    za = nullptr;
    return true;
  }
};

}  // namespace

ArchiveMeta::~ArchiveMeta() { _cleanup_broadcast_archive(this); }

PieceDigests& ArchiveMeta::chunk_digests(std::int64_t chunk_size) const {
  std::lock_guard<std::mutex> lk(digests_mu_);
  for (auto& d : digests_)
    if (d->piece_size() == chunk_size && d->bytes().data() == view.data() && d->bytes().size() == view.size())
      return *d;
  digests_.push_back(std::make_unique<PieceDigests>(view, chunk_size));
  return *digests_.back();
}

std::pair<bool, double> _estimate_compressibility(const std::string& source_path, std::int64_t sample_bytes) {
  const auto& k = shell::constants();
  if (sample_bytes < 0) sample_bytes = k.BROADCAST_COMPRESS_SAMPLE_BYTES;
  try {
    std::error_code ec;
    if (!fs::is_directory(source_path, ec)) return {true, 0.0};
    std::vector<std::pair<std::uintmax_t, std::string>> files;
    for (auto& folder : walk(source_path))
      for (auto& f : folder.files) {
        std::error_code e2;
        auto size = fs::file_size(f, e2);
        if (!e2 && size > 0) files.emplace_back(size, f.string());
      }
    if (files.empty()) return {true, 0.0};
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a > b; });
    std::string sample;
    const auto limit = static_cast<std::size_t>(sample_bytes);
    for (auto& [size, path] : files) {
      if (sample.size() >= limit) break;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      const std::size_t want = std::min<std::size_t>(524288, limit - sample.size());
      std::string buf(want, '\0');
      ssize_t n = ::read(fd, buf.data(), want);
      ::close(fd);
      if (n > 0) sample.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (sample.size() < 4096) return {true, 0.0};
    uLongf out_len = compressBound(static_cast<uLong>(sample.size()));
    std::string out(out_len, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &out_len, reinterpret_cast<const Bytef*>(sample.data()),
                  static_cast<uLong>(sample.size()), 1) != Z_OK)
      throw std::runtime_error("zlib 压缩失败");
    const double ratio = static_cast<double>(out_len) / static_cast<double>(sample.size());
    return {ratio <= 1.0 - shell::constants().BROADCAST_MIN_COMPRESS_SAVING, ratio};
  } catch (const std::exception& e) {
    shell::print(std::string("[压缩判断] 抽样失败，按可压缩处理: ") + e.what());
    return {true, 0.0};
  }
}

ArchiveRef _create_broadcast_archive(const std::string& source_path, const fs::path& temp_parent) {
  const auto started = std::chrono::steady_clock::now();
  const auto& k = shell::constants();
  auto meta = std::make_shared<ArchiveMeta>();
  meta->display_name = display_name_of(source_path);
  meta->temp_dir = make_temp_dir(temp_parent);
  try {
    meta->archive_name = meta->display_name + ".zip";
    const fs::path archive_file = fs::path(meta->temp_dir) / meta->archive_name;
    // Entry names start with the folder's own name, however the path was written ("作业包/"
    // and "作业包/." name the same folder).
    fs::path folder_abs = absolute_normal(source_path);
    if (folder_abs.filename().empty()) folder_abs = folder_abs.parent_path();  // a trailing separator
    const fs::path base_abs = folder_abs.parent_path();

    Skipped skipped;
    const std::vector<WalkFolder> tree = walk(source_path, &skipped);
    for (auto& [path, why] : skipped) {
      meta->skipped.push_back(skipped_entry(relative_name(path, base_abs), why));
      if (k.FILE_SEND_VERBOSE) shell::print("[群发调试] 跳过" + why + ": " + path.string());
    }
    std::int64_t src_bytes = 0;
    try {
      for (auto& folder : tree)
        for (auto& f : folder.files) {
          std::error_code ec;
          auto size = fs::file_size(f, ec);
          if (!ec) src_bytes += static_cast<std::int64_t>(size);
        }
    } catch (...) {
      src_bytes = k.BROADCAST_INMEMORY_LIMIT + 1;
    }
    const bool in_memory = src_bytes + 1048576 <= k.BROADCAST_INMEMORY_LIMIT;

    meta->compress_mode = "deflate";
    if (k.BROADCAST_SMART_COMPRESS) {
      auto [worth, ratio] = _estimate_compressibility(source_path);
      meta->compress_mode = worth ? "deflate" : "store";
      meta->compress_ratio = ratio;
      if (ratio != 0) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "[群发调试] 可压缩性抽样: 试压后比例 %.3f → %s", ratio,
                      worth ? "压缩" : "不压缩(原样传)");
        if (k.FILE_SEND_VERBOSE) shell::print(buf);
      }
    }

    ZipWriter zw;
    zw.method = meta->compress_mode == "store" ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    zw.level = meta->compress_mode == "store" ? 0 : 1;
    zip_error_t zerr;
    zip_error_init(&zerr);
    if (in_memory) {
      zw.memory = zip_source_buffer_create(nullptr, 0, 0, &zerr);
      if (!zw.memory) throw std::runtime_error(std::string("无法创建内存归档: ") + zip_error_strerror(&zerr));
      zip_source_keep(zw.memory);
      zw.za = zip_open_from_source(zw.memory, ZIP_TRUNCATE, &zerr);
    } else {
      int code = 0;
      zw.za = zip_open(archive_file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
      if (!zw.za) zip_error_init_with_code(&zerr, code);
    }
    if (!zw.za) throw std::runtime_error(std::string("无法创建归档: ") + zip_error_strerror(&zerr));
    zip_error_fini(&zerr);

    for (auto& folder : tree) {
      const std::string rel = relative_name(folder.path, base_abs);
      if (rel != ".") zw.dir(rel + "/");
      for (auto& f : folder.files) {
        const std::string name = relative_name(f, base_abs);
        zw.file(f, name);
        const auto slash = name.rfind('/');
        if (slash != std::string::npos) {
          const std::string parent = name.substr(0, slash);
          if (!parent.empty() && parent != ".") zw.dir(parent + "/");
        }
      }
    }
    const bool written = zw.close();

    if (in_memory) {
      auto data = std::make_shared<std::string>();
      if (written) {
        zip_source_t* src = zw.memory;
        if (zip_source_open(src) != 0) throw std::runtime_error("无法读取内存归档");
        zip_source_seek(src, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(src);
        zip_source_seek(src, 0, SEEK_SET);
        data->resize(static_cast<std::size_t>(std::max<zip_int64_t>(size, 0)));
        zip_int64_t got = 0;
        while (got < size) {
          zip_int64_t n = zip_source_read(src, data->data() + got, static_cast<zip_uint64_t>(size - got));
          if (n <= 0) break;
          got += n;
        }
        zip_source_close(src);
        if (got != size) throw std::runtime_error("读取内存归档失败");
      } else {
        *data = kEmptyZip;
      }
      zip_source_free(zw.memory);
      zw.memory = nullptr;
      meta->data = data;
      meta->total_size = static_cast<std::int64_t>(data->size());
      meta->archive_hash = sha256_hex(*data);
      meta->view = std::string_view(*data);
    } else {
      if (!written) {
        FILE* f = std::fopen(archive_file.c_str(), "wbe");
        if (!f || std::fwrite(kEmptyZip.data(), 1, kEmptyZip.size(), f) != kEmptyZip.size()) {
          if (f) std::fclose(f);
          throw std::runtime_error("写入归档失败: " + archive_file.string());
        }
        std::fclose(f);
      }
      meta->archive_path = archive_file.string();
      meta->total_size = static_cast<std::int64_t>(fs::file_size(archive_file));
      meta->archive_hash = _compute_sha256(archive_file);
      meta->file_handle = ::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (meta->file_handle < 0) throw std::runtime_error("无法打开归档: " + std::string(std::strerror(errno)));
      meta->map_size = static_cast<std::size_t>(meta->total_size);
      void* m = ::mmap(nullptr, meta->map_size, PROT_READ, MAP_SHARED, meta->file_handle, 0);
      if (m == MAP_FAILED) throw std::runtime_error("无法映射归档: " + std::string(std::strerror(errno)));
      meta->archive_map = static_cast<const char*>(m);
      meta->view = std::string_view(meta->archive_map, meta->map_size);
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "[群发调试] 归档完成: %s, %sMB, 压缩方式=%s, 数据源=%s, 打包耗时 %.2fs",
                  meta->archive_name.c_str(), mb(static_cast<double>(meta->total_size)).c_str(),
                  meta->compress_mode.c_str(), in_memory ? "内存" : "mmap", seconds_since(started));
    if (k.FILE_SEND_VERBOSE) shell::print(buf);
    return meta;
  } catch (...) {
    _cleanup_broadcast_archive(meta.get());
    throw;
  }
}

void _cleanup_broadcast_archive(ArchiveMeta* meta) {
  if (!meta) return;
  {
    std::lock_guard<std::mutex> lk(meta->digests_mu_);
    meta->digests_.clear();
  }
  meta->view = {};
  meta->data.reset();
  if (meta->archive_map) {
    ::munmap(const_cast<char*>(meta->archive_map), meta->map_size);
    meta->archive_map = nullptr;
  }
  if (meta->file_handle >= 0) {
    ::close(meta->file_handle);
    meta->file_handle = -1;
  }
  if (!meta->temp_dir.empty()) {
    std::error_code ec;
    if (fs::exists(meta->temp_dir, ec)) fs::remove_all(meta->temp_dir, ec);
  }
}

}  // namespace filesend
