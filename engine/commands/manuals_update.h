// The card files that the server's list no longer names: they go only after every listed
// file is in place, so that a failed or stopped update never leaves the card with less than
// it had.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace rq7 {

class UpdateReport;

class UnlistedFiles {
public:
    // keepKeys: CardNameKey of each listed card path ("Instructions/a.pdf").
    UnlistedFiles(std::filesystem::path root, std::set<std::string> keepKeys);

    // Removes the plain files directly inside root/folder whose path is not listed.
    // Sub-folders and their files stay; links are removed, never followed. Every file that
    // cannot be removed, and a folder that cannot be read, goes into report under firstOrder
    // onwards. Returns how many files went. Each folder is emptied once per command.
    std::size_t Remove(const std::string& folder, UpdateReport& report, std::size_t firstOrder);

private:
    std::filesystem::path root_;
    std::set<std::string> keepKeys_;
    std::set<std::string> done_;
};

} // namespace rq7
