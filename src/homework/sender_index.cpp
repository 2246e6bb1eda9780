/*
 * Remembers which address sent each file of the storage folder, so that a second sender's file of
 * the same name goes into a folder of its own instead of replacing the first. The records live in
 * a JSON file inside that folder and are loaded once by the constructor. An upload asks place for
 * the path, stores the file, then calls record, which reads the stored file's identity. The folder
 * listing shares the same naming rules and leaves out the index and the set-aside folders.
 */
#include "homework/sender_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "homework/upload_wire.h"
#include "platform/files.h"
#include "shell/print.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace homework {

namespace fs = std::filesystem;

bool is_same_name_folder_name(std::string_view name) { return name.substr(0, kSameNamePrefix.size()) == kSameNamePrefix; }

FolderEntry folder_entry_kind(const fs::path& entry) {
  const std::string name = entry.filename().string();
  if (name == kSenderIndexName) return FolderEntry::SenderIndex;
  std::error_code ec;
  // The prefix alone is not enough: a plain file with such a name still counts as homework.
  if (is_same_name_folder_name(name) && fs::is_directory(entry, ec)) return FolderEntry::SetAside;
  return FolderEntry::Homework;
}

std::string same_name_folders_line(const std::vector<std::string>& folders) {
  if (folders.empty()) return {};
  return "以下同名另存的子文件夹未读取: " + text::join(folders, "、");
}

std::vector<std::string> matching_entries(const fs::path& dir, std::vector<std::string>* same_name_folders) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    switch (folder_entry_kind(e.path())) {
      case FolderEntry::Homework: out.push_back(name); break;
      case FolderEntry::SetAside:
        if (same_name_folders) same_name_folders->push_back(name);
        break;
      case FolderEntry::SenderIndex: break;
    }
  }
  // Directory order is unspecified; sorting gives the same listing each time.
  std::sort(out.begin(), out.end());
  if (same_name_folders) std::sort(same_name_folders->begin(), same_name_folders->end());
  return out;
}

namespace {

// Entries of a folder, "." and ".." not counted; 0 when it cannot be read.
std::uintmax_t entry_count(const fs::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

SenderIndex::SenderIndex(fs::path storage) : storage_(std::move(storage)) {
  const fs::path path = storage_ / kSenderIndexName;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return;  // none yet (or none to read: nothing to rewrite either)
  // Larger than any index of this folder could be: not read at all.
  if (size > kSenderIndexBaseBytes &&
      size > kSenderIndexBaseBytes + kSenderIndexBytesPerEntry * entry_count(storage_)) {
    shell::print("[教师端调试] 同名记录文件过大（" + std::to_string(size) + " 字节），按无记录处理，下次提交时重写");
    unreadable_ = true;
    return;
  }
  const auto bytes = platform::read_file(path, &ec);
  if (!bytes) return;
  try {
    const text::Json j = text::json_parse(*bytes);
    if (!j.is_object()) throw std::runtime_error("no JSON object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      const text::Json& r = it.value();
      // A record of the wrong shape is skipped alone, while text that does not parse discards the
      // whole index.
      if (r.is_object() && r.value("address", text::Json()).is_string() && r.value("file", text::Json()).is_string())
        senders_.push_back({it.key(), r["address"].get<std::string>(), r["file"].get<std::string>()});
    }
  } catch (const std::exception& e) {
    shell::print("[教师端调试] 同名记录文件无法读取，按无记录处理: " + std::string(e.what()));
    senders_.clear();
    unreadable_ = true;
  }
}

// Inode and modification time in nanoseconds: inode 42 changed at 5 s and 7 ns gives
// "42:5000000007". A missing file, a link or a folder gives an empty string.
std::string SenderIndex::identity(const std::string& name) const {
  struct stat st {};
  if (::lstat((storage_ / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return std::to_string(st.st_ino) + ":" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
}

std::optional<std::string> SenderIndex::sender_of(const std::string& name) const {
  for (const auto& r : senders_)
    if (r.name == name) {
      // A record holds only for the very file it was made for. The empty test matters because a
      // missing file's identity is empty too and would equal an empty record.
      if (r.file.empty() || r.file != identity(name)) return std::nullopt;
      return r.address;
    }
  return std::nullopt;
}

fs::path SenderIndex::place(const std::string& name, const std::string& client_ip, bool* set_aside) const {
  const fs::path own = storage_ / name;
  std::error_code ec;
  // The link itself is looked at, so a dangling link counts as taken.
  const fs::file_status st = fs::symlink_status(own, ec);
  // (nothing can stand under a name too long for the folder: its store fails and is answered)
  const bool free = st.type() == fs::file_type::not_found || ec == std::errc::filename_too_long;
  // Without a valid record sender_of gives no value, which equals no address; an existing file of
  // unknown origin is thus never taken as the sender's own.
  const bool mine = sender_of(name) == client_ip;
  // A name of the console's own (the index, the set-aside folders) is never taken by a sent file.
  const bool aside = name == kSenderIndexName || is_same_name_folder_name(name) || !(free || mine);
  if (set_aside) *set_aside = aside;
  if (!aside) return own;
  return set_aside_folder(client_ip) / name;
}

// Tries the base name, then base_2, base_3 and so on, passing over names held by a file or a link.
// An existing folder is used again, so one address keeps gathering its files there. Nothing is
// created here.
fs::path SenderIndex::set_aside_folder(const std::string& client_ip) const {
  const std::string base = std::string(kSameNamePrefix) + safe_component(client_ip);
  for (int n = 1;; ++n) {
    const fs::path p = storage_ / (n == 1 ? base : base + "_" + std::to_string(n));
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    // (a folder that cannot be looked at is tried, and its failure answered)
    if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory) return p;
  }
}

// Call it after the file is stored, since the identity is read from disk. Without an address it
// only forgets the name. The work is done on a copy, so a failed write leaves the records in
// memory as they were.
bool SenderIndex::record(const std::string& name, const std::optional<std::string>& client_ip, std::string* err) {
  auto senders = senders_;
  // Files gone or changed since keep no record.
  std::erase_if(senders, [&](const Record& r) { return r.name == name || r.file != identity(r.name); });
  if (const std::string file = identity(name); client_ip && !file.empty()) senders.push_back({name, *client_ip, file});
  // Unchanged records need no write, unless the index on disk was unreadable and has to be
  // replaced.
  if (senders == senders_ && !unreadable_) return true;
  if (!write(senders, err)) return false;
  senders_ = std::move(senders);
  return true;
}

bool SenderIndex::rewrite_if_unreadable(std::string* err) { return !unreadable_ || write(senders_, err); }

bool SenderIndex::write(const std::vector<Record>& senders, std::string* err) {
  text::Json j = text::Json::object();
  for (const auto& r : senders) j[r.name] = text::Json{{"address", r.address}, {"file", r.file}};
  std::error_code ec;
  if (!platform::write_file_atomic(storage_ / kSenderIndexName, text::json_dumps(j, {.ensure_ascii = false, .indent = 1}),
                                   &ec)) {
    if (err) *err = ec.message();
    return false;
  }
  // Cleared only after a successful write, so a failed one is tried again at the next call.
  unreadable_ = false;
  return true;
}

}  // namespace homework
