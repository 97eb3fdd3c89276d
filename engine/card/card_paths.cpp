#include "card_paths.h"

#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace rq7 {

namespace {

std::vector<std::string> ResolveSegments(const std::string& whole) {
    // The system calls see a name only up to a NUL byte; so must the checks.
    const std::string path = whole.substr(0, whole.find('\0'));
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t stop = path.find_first_of("/\\", start);
        if (stop == std::string::npos) {
            stop = path.size();
        }
        std::string segment = path.substr(start, stop - start);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(std::move(segment));
        }
        start = stop + 1;
    }
    return segments;
}

std::string Join(const std::vector<std::string>& segments, std::size_t count) {
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            joined += '/';
        }
        joined += segments[i];
    }
    return joined;
}

std::optional<std::string> RealPath(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

bool IsInside(const std::string& path, const std::string& rootReal) {
    if (path == rootReal) {
        return true;
    }
    const std::string prefix = rootReal == "/" ? rootReal : rootReal + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The root's resolved path, worked out once for as long as the root is the same folder: a
// command asks for every file of its list.
std::optional<std::string> RootRealPath(const std::filesystem::path& root,
                                        const struct stat& info) {
    struct Resolved {
        std::string root;
        dev_t device = 0;
        ino_t inode = 0;
        std::string real;
    };
    thread_local Resolved last; // each thread its own: the cards of a set are checked at once
    if (last.root == root.string() && last.device == info.st_dev && last.inode == info.st_ino &&
        !last.real.empty()) {
        return last.real;
    }
    std::optional<std::string> real = RealPath(root);
    last = Resolved{root.string(), info.st_dev, info.st_ino, real.value_or(std::string())};
    return real;
}

CardPathStatus CheckFolderSegments(const std::filesystem::path& root,
                                   const std::vector<std::string>& segments, std::size_t count) {
    struct stat info = {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return CardPathStatus::FolderMissing;
    }
    const std::optional<std::string> rootReal = RootRealPath(root, info);
    if (!rootReal) {
        return CardPathStatus::FolderMissing;
    }
    const dev_t card = info.st_dev;
    // Component by component, so that a link is judged where it stands; the components
    // before it have already been found to lie inside the card.
    std::filesystem::path current = root;
    for (std::size_t i = 0; i < count; ++i) {
        current /= segments[i];
        if (::lstat(current.c_str(), &info) != 0) {
            return CardPathStatus::FolderMissing;
        }
        if (S_ISLNK(info.st_mode)) {
            const std::optional<std::string> target = RealPath(current);
            if (target && !IsInside(*target, *rootReal)) {
                return CardPathStatus::LeavesCard;
            }
            if (!target || ::stat(current.c_str(), &info) != 0) {
                return CardPathStatus::FolderMissing; // a dangling link
            }
        }
        if (!S_ISDIR(info.st_mode)) {
            return CardPathStatus::FolderMissing;
        }
        if (info.st_dev != card) {
            // Another file system mounted on a card folder: what lies there is not the card's.
            return CardPathStatus::OtherDrive;
        }
    }
    return CardPathStatus::Ok;
}

} // namespace

std::filesystem::path CardPath(const std::string& root, const std::string& name) {
    return std::filesystem::path(root + "/" + name);
}

std::optional<std::string> ResolveCardRelative(const std::string& cardForm) {
    const std::vector<std::string> segments = ResolveSegments(cardForm);
    if (segments.empty()) {
        return std::nullopt;
    }
    return Join(segments, segments.size());
}

CardPathStatus CheckCardFolder(const std::filesystem::path& root,
                               const std::string& relativeFolder) {
    const std::vector<std::string> segments = ResolveSegments(relativeFolder);
    return CheckFolderSegments(root, segments, segments.size());
}

CardPathCheck CheckCardTarget(const std::filesystem::path& root, const std::string& relative) {
    const std::vector<std::string> segments = ResolveSegments(relative);
    CardPathCheck check;
    const std::size_t folderCount = segments.empty() ? 0 : segments.size() - 1;
    check.folder = root;
    for (std::size_t i = 0; i < folderCount; ++i) {
        check.folder /= segments[i];
    }
    if (segments.empty()) {
        check.status = CardPathStatus::IsFolder;
        return check;
    }
    check.fileName = segments.back();
    check.status = CheckFolderSegments(root, segments, folderCount);
    if (check.status != CardPathStatus::Ok) {
        return check;
    }
    struct stat info = {};
    if (::lstat(check.Target().c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        check.status = CardPathStatus::IsFolder;
    }
    return check;
}

} // namespace rq7
