// The volumes a user can pick the card from.
#pragma once

#include <QString>
#include <functional>
#include <vector>

namespace rq7::ui {

struct Volume {
    QString rootPath; // the mount root, e.g. "/media/anna/RQ7CARD"
    QString label;    // the file system's label, empty when it has none
};

// Asked afresh each time the drive list drops down. Tests supply their own volumes.
using VolumeLister = std::function<std::vector<Volume>()>;

// Every mounted file system that is valid and ready, the system's own included, sorted by
// root path.
std::vector<Volume> ListMountedVolumes();

} // namespace rq7::ui
