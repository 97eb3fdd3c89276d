#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace rq7 {

// Deletes the plain files directly inside folderPath whose names, folded to lower case, are
// not in keepFolded. Sub-folders and their files stay; links are removed, never followed.
void ClearFolderFiles(const std::filesystem::path& folderPath,
                      const std::set<std::string>& keepFolded);

} // namespace rq7
