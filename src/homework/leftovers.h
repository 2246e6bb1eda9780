// Temporaries that a console killed mid-write leaves in homework's folders: partial uploads in
// the storage folder (and its subfolders one level down), and a grade write-back's temporaries
// beside the workbook. Every write into such a folder sweeps it first; these sweep them at
// start-up, under the same rules (old enough, held by no running write).
#pragma once

#include <filesystem>
#include <vector>

namespace homework {

// The file in the program's config folder that lists the folders of grade workbooks written.
inline constexpr const char* kGradeFoldersFile = "grade_folders.txt";
// How many of them are kept, the most recent first.
inline constexpr std::size_t kGradeFoldersKept = 16;

// Notes the folder of a workbook about to be written (before the write, so that a write
// that dies is still found). A failure to note it is ignored.
void remember_grade_folder(const std::filesystem::path& program_folder, const std::filesystem::path& folder);
std::vector<std::filesystem::path> grade_folders(const std::filesystem::path& program_folder);

// The start-up sweep: the storage folder of the saved settings, one level deep, and the noted
// grade folders. Returns how many temporaries went.
int sweep_homework_leftovers(const std::filesystem::path& program_folder);

}  // namespace homework
