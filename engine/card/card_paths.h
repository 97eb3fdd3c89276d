// Paths on the card: composing them from the mount root, and keeping every write and delete
// that a list entry asks for inside the card.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rq7 {

// root (the card's mount root, without trailing "/") + "/" + name, name kept as given.
std::filesystem::path CardPath(const std::string& root, const std::string& name);

// Resolves an entry's card form segment by segment from the card's root: "/" and "\"
// separate, empty segments and "." are dropped, ".." removes the segment before it and is
// dropped at the root. The result is relative, with no empty, "." or ".." segment;
// std::nullopt when nothing is left, i.e. the entry names the card's root itself.
std::optional<std::string> ResolveCardRelative(const std::string& cardForm);

enum class CardPathStatus {
    Ok,
    FolderMissing, // a folder on the way does not exist (or is not a folder)
    LeavesCard,    // a folder on the way is a symbolic link that leads out of the card
    IsFolder,      // the name itself is an existing folder (or the card's root)
    OtherDrive,    // a folder on the way is on another device than the card's root
};

struct CardPathCheck {
    CardPathStatus status = CardPathStatus::FolderMissing;
    std::filesystem::path folder; // root + the folders of the relative path
    std::string fileName;         // the last segment; empty for the card's root
    std::filesystem::path Target() const { return folder / fileName; }
};

// Whether the folder root/relativeFolder may be written into or emptied: every component
// from the root on exists as a folder on the root's device, and none is a symbolic link that
// resolves outside the card. An empty relativeFolder is the root itself.
CardPathStatus CheckCardFolder(const std::filesystem::path& root,
                               const std::string& relativeFolder);

// Whether a file may be written at root/relative (relative as ResolveCardRelative gives
// it; it is resolved again here, so ".." can never climb out). Its folder must pass
// CheckCardFolder; the name may be missing, a file or a symbolic link (a rename over a link
// replaces the link, it never writes through it), but not a folder.
CardPathCheck CheckCardTarget(const std::filesystem::path& root, const std::string& relative);

} // namespace rq7
