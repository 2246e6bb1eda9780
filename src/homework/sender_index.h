// Files stored under the name the student sent (renaming off) and who sent them. Such a file
// belongs to the machine that stored it: a later upload of the same name from that address
// replaces it (a resubmission), while one from another address, or one over a file with no
// record of its sender (an older file, or one the teacher put there), goes into that sender's
// own subfolder "同名_<address>/" and never overwrites it. The folder's small index
// (kSenderIndexName: stored name to the sender's address and the stored file's identity, its
// inode and modification time) records who stored which name; a file changed or put back in its
// place since is nobody's. The index is written through a temporary sibling, so it survives a
// restart and is never half written. Marking and grade registration leave the "同名_"
// subfolders and the index out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace homework {

// The index file in the storage folder.
inline constexpr std::string_view kSenderIndexName = ".tavrel_senders.json";
// The beginning of a subfolder that holds a later sender's file of a taken name.
inline constexpr std::string_view kSameNamePrefix = "同名_";

// A storage folder entry named as a same-name subfolder (the caller knows it is a folder).
bool is_same_name_folder_name(std::string_view name);

// The final boxes' line naming the subfolders left unread ("以下同名另存的子文件夹未读取: 同名_…、…"),
// or the empty text when there are none.
std::string same_name_folders_line(const std::vector<std::string>& folders);

// The entries of a homework folder that matching reads (its own names, sorted): the index and
// the same-name subfolders are left out, the subfolders going to `same_name_folders`. Throws
// std::filesystem::filesystem_error when the folder cannot be read.
std::vector<std::string> matching_entries(const std::filesystem::path& dir, std::vector<std::string>* same_name_folders);

// Who stored which sent name in one storage folder.
class SenderIndex {
 public:
  // Reads the folder's index; a missing or unreadable one is empty (every stored file then
  // counts as having no known sender, so none is ever overwritten by another machine).
  explicit SenderIndex(std::filesystem::path storage);

  // The address that stored the file now under `name`; nothing when there is no record or the
  // file is no longer the one stored.
  std::optional<std::string> sender_of(const std::string& name) const;

  // Where a file sent as `name` (a plain file name) from `client_ip` goes: the name itself when
  // nothing stands there yet or it is this machine's own file; otherwise the name in the
  // machine's "同名_<address>" subfolder (`*set_aside` is then true).
  std::filesystem::path place(const std::string& name, const std::string& client_ip, bool* set_aside = nullptr) const;

  // Notes that the file now under `name` in the folder itself is `client_ip`'s (nothing:
  // nobody's, as for a file a renamed upload replaced) and writes the index. False when it
  // cannot be written (`err` tells why); the record then stays as it was on disk.
  bool record(const std::string& name, const std::optional<std::string>& client_ip, std::string* err = nullptr);

 private:
  struct Record {
    std::string name, address, file;  // file: "<inode>:<mtime ns>" of the file stored
    bool operator==(const Record&) const = default;
  };
  std::string identity(const std::string& name) const;  // empty: no regular file there

  std::filesystem::path storage_;
  std::vector<Record> senders_;
};

}  // namespace homework
