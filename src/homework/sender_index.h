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

#include <cstdint>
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

// An index larger than this plus kSenderIndexBytesPerEntry for each entry of its folder is no
// index the console wrote (a record takes a few hundred bytes): it counts as unreadable.
inline constexpr std::uintmax_t kSenderIndexBaseBytes = 64 * 1024;
inline constexpr std::uintmax_t kSenderIndexBytesPerEntry = 1024;

// A storage folder entry named as a same-name subfolder (the caller knows it is a folder).
bool is_same_name_folder_name(std::string_view name);

// What an entry of a homework folder is to those who read the folder (marking, the grade
// window's list, grade registration): homework, the console's own index of senders, or a later
// sender's "同名_" subfolder. Only homework is listed and matched; the subfolders are named in
// the final boxes. Looks at the file system only for a name that begins with "同名_".
enum class FolderEntry { Homework, SenderIndex, SetAside };
FolderEntry folder_entry_kind(const std::filesystem::path& entry);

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
  // nothing stands there yet or it is this machine's own file; otherwise, and always for the
  // index's own name and for names that begin with "同名_", the name in the machine's
  // "同名_<address>" subfolder (`*set_aside` is then true). Where something other than a
  // folder stands under that subfolder's name, the first of "同名_<address>_2", "_3" … that is
  // a folder or free takes its place.
  std::filesystem::path place(const std::string& name, const std::string& client_ip, bool* set_aside = nullptr) const;

  // Notes that the file now under `name` in the folder itself is `client_ip`'s (nothing:
  // nobody's, as for a file a renamed upload replaced) and writes the index. False when it
  // cannot be written (`err` tells why); the record then stays as it was on disk.
  bool record(const std::string& name, const std::optional<std::string>& client_ip, std::string* err = nullptr);
  // Writes the index afresh when it could not be read (it is then no longer in the way of the
  // next reader); true when there was nothing to do or the write succeeded.
  bool rewrite_if_unreadable(std::string* err = nullptr);

 private:
  struct Record {
    std::string name, address, file;  // file: "<inode>:<mtime ns>" of the file stored
    bool operator==(const Record&) const = default;
  };
  std::string identity(const std::string& name) const;  // empty: no regular file there
  std::filesystem::path set_aside_folder(const std::string& client_ip) const;
  bool write(const std::vector<Record>& senders, std::string* err);

  std::filesystem::path storage_;
  std::vector<Record> senders_;
  bool unreadable_ = false;  // the file on disk is no index: it is rewritten at the next record
};

}  // namespace homework
