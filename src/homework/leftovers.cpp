/*
 * Keeps a list of grade workbook folders, one path per line and the latest first, and clears stale
 * temporaries from them and from the storage folder. remember_grade_folder writes the list that a
 * later sweep_homework_leftovers reads back through grade_folders.
 */
#include "homework/leftovers.h"

#include <algorithm>

#include "homework/settings.h"
#include "platform/files.h"
#include "text/pytext.h"

namespace homework {

namespace fs = std::filesystem;

namespace {
fs::path list_file(const fs::path& program_folder) { return program_folder / "config" / kGradeFoldersFile; }
}  // namespace

std::vector<fs::path> grade_folders(const fs::path& program_folder) {
  std::vector<fs::path> out;
  auto text = platform::read_file(list_file(program_folder));
  if (!text) return out;
  for (const std::string& line : text::split(*text, "\n"))
    if (!line.empty() && out.size() < kGradeFoldersKept) out.emplace_back(line);
  return out;
}

void remember_grade_folder(const fs::path& program_folder, const fs::path& folder) {
  std::error_code ec;
  // Made absolute and normalised so that "a/./b" and "a/b" count as one folder. A path with a line
  // break is refused, as it would read back as two.
  fs::path dir = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
  if (ec || dir.string().find('\n') != std::string::npos) return;
  auto folders = grade_folders(program_folder);
  if (!folders.empty() && folders.front() == dir) return;
  // A known folder moves to the front instead of appearing twice; a new one on a full list of 16
  // pushes out the last.
  std::erase(folders, dir);
  folders.insert(folders.begin(), dir);
  if (folders.size() > kGradeFoldersKept) folders.resize(kGradeFoldersKept);
  std::string text;
  for (const auto& f : folders) text += f.string() + "\n";
  fs::create_directories(program_folder / "config", ec);
  platform::write_file_atomic(list_file(program_folder), text);
}

int sweep_homework_leftovers(const fs::path& program_folder) {
  int removed = 0;
  // The storage folder holds the names students sent: only the uploads' own temporaries go
  // there, and in a grade folder that lies inside it.
  if (auto s = get_homework_submit_settings(program_folder); s && !s->storage_path.empty()) {
    platform::keep_foreign_names(fs::path(s->storage_path));
    removed += platform::remove_stale_temp_files(fs::path(s->storage_path), 1);
  }
  for (const auto& dir : grade_folders(program_folder)) removed += platform::remove_stale_temp_files(dir);
  return removed;
}

}  // namespace homework
