// The cards of a command: each root once.
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "card_set.h"
#include "rq7_update.h"

namespace rq7 {

std::vector<std::string> DistinctCardRoots(const std::vector<std::string>& cardRoots) {
    std::vector<std::string> distinct;
    std::set<std::pair<dev_t, ino_t>> folders;
    std::set<std::string> names;
    for (const std::string& root : cardRoots) {
        struct stat info {};
        const bool known = !root.empty() && ::stat(root.c_str(), &info) == 0
                               ? !folders.insert({info.st_dev, info.st_ino}).second
                               : !names.insert(root).second;
        if (!known) {
            distinct.push_back(root);
        }
    }
    return distinct;
}

std::vector<std::string> CommandRoots(const std::vector<std::string>& cardRoots) {
    std::vector<std::string> roots = DistinctCardRoots(cardRoots);
    if (roots.empty()) {
        roots.emplace_back();
    }
    return roots;
}

} // namespace rq7
