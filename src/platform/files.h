// File helpers: whole-file reads, writes that replace the target only when the new content
// is complete on disk, and the private per-user folder for state the console keeps.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

// The whole file, or nothing when it cannot be read (`err` tells why).
std::optional<std::string> read_file(const fs::path& path, std::error_code* err = nullptr);

// Writes `data` to a fresh temporary sibling of `path` (".<name>.tmp.XXXXXX"), flushes it to
// disk and renames it over `path`, so a reader sees the old file or the new one, never a
// half-written one. The temporary is locked (flock) for as long as its write runs; a process
// killed mid-write leaves it behind, and stale ones in the folder are removed before the write
// (see remove_stale_temp_files).
// `mode` applies to a newly created file; an existing target keeps its permission bits.
// Returns false and sets `err` on failure; the target is then untouched.
bool write_file_atomic(const fs::path& path, std::string_view data, std::error_code* err = nullptr,
                       unsigned mode = 0644);

// Writes `data` to `tmp_path` (created or emptied, never through a symbolic link) and flushes it
// to disk; the caller renames it over the target. Returns false and sets `err` on failure.
bool write_temp_file(const fs::path& tmp_path, std::string_view data, std::error_code* err = nullptr,
                     unsigned mode = 0644);

// Writes `data` to `tmp_path` (created or emptied, never through a symbolic link), closes it and
// puts it in the place of `path` in one step, so a reader sees the old file or the new one,
// never a half-written one; unlike the writes above, nothing is flushed to disk. For a file
// rewritten every second or so that nobody needs after a power cut (the next write makes it
// again): a flush each time would be a disk write and a wait each time. Returns false and sets
// `err` on failure; the target is then untouched and the temporary removed.
bool replace_file_unflushed(const fs::path& path, const fs::path& tmp_path, std::string_view data,
                            std::error_code* err = nullptr, unsigned mode = 0644);

// The same for writers that need a file name (a library that writes by path): `produce` gets
// the fresh temporary sibling, writes the whole file there and returns false (setting its
// error) on failure. The file is then flushed and renamed over `path`; with `replace` false
// it takes the name `path` only when nothing is there yet (EEXIST otherwise). On any failure
// the temporary is removed and the target untouched.
using FileProducer = std::function<bool(const fs::path& temp, std::error_code* err)>;
bool write_file_via(const fs::path& path, const FileProducer& produce, std::error_code* err = nullptr,
                    bool replace = true, unsigned mode = 0644);

// Writes `data` as a new file `path`, complete on disk before it gets the name; fails with
// EEXIST, touching nothing, when `path` exists.
bool write_file_new(const fs::path& path, std::string_view data, std::error_code* err = nullptr, unsigned mode = 0644);

// How old a temporary sibling must be before it counts as left behind by a write that died.
inline constexpr std::chrono::seconds kStaleTempAge{300};

// True for a name of the temporary siblings of these writes: ".<name>.tmp." and six letters or
// digits.
bool is_temp_sibling_name(std::string_view file_name);

// Folders whose files are named by others, any name at all (the homework storage folder keeps
// the names students send, ".报告.docx.tmp.abc123" included): there a write's temporary is
// named ".tavrel-tmp:" and six letters or digits instead, short whatever the target's length,
// and a sweep takes only such names. The ":" is what keeps them apart: the caller sees to it
// that no name stored there holds one. (Where the file system refuses ":", the usual name is
// taken and left to the write itself to remove.) Marks `dir` and every folder below it, for
// the rest of the process.
void keep_foreign_names(const fs::path& dir);
// True when `dir` is such a folder or lies below one.
bool holds_foreign_names(const fs::path& dir);
// True for the name of such a temporary.
bool is_marked_temp_name(std::string_view file_name);

// True for the name of the temporary that a library writing into a temporary sibling makes
// beside it (a zip library saves that way): the sibling's name, "." and six letters or digits.
bool is_nested_temp_name(std::string_view file_name);

// Removes the temporary siblings in `dir` (and, with `depth` above 0, in its subfolders that
// many levels down) that are regular files of this user, older than `min_age` and locked by
// no running write; the same for the nested temporaries of a library, which count as held
// while their sibling exists and is locked. In a folder of foreign names (keep_foreign_names)
// only the marked temporaries and theirs are taken. Returns how many were removed; a folder
// that cannot be read is skipped.
int remove_stale_temp_files(const fs::path& dir, int depth = 0, std::chrono::seconds min_age = kStaleTempAge);

// Creates a fresh temporary sibling of `path` (".<name>.tmp.XXXXXX", the pattern of every
// write through a temporary, or the marked name in a folder of foreign names) and returns its
// descriptor, open for writing and close-on-exec,
// and locked for as long as it stays open; -1 on failure (`err` tells why). The caller writes
// it and renames it over `path`. The folder is swept of stale temporaries first.
int open_temp_sibling(const fs::path& path, fs::path& tmp_path, std::error_code* err = nullptr);

// Renames `from` to `to` only when `to` does not exist (no silent replacement).
bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code* err = nullptr);

// The folder for the user's temporary state: $XDG_RUNTIME_DIR when set, else $TMPDIR, else /tmp.
fs::path user_temp_dir();

// Makes (or checks) `parent/name` as a folder of mode 0700 that belongs to this user and is a
// real directory, not a symbolic link. Returns nothing when that cannot be had.
std::optional<fs::path> private_dir(const fs::path& parent, const std::string& name, std::error_code* err = nullptr);

}  // namespace platform
