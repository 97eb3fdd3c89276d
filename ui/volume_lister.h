// The volumes a user can pick the card from, RQ7 cards first.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "mount_table.h"
#include "safe_removal.h"
#include "volume_probe.h"

namespace rq7::ui {

struct Volume {
    QString rootPath;       // the mount root, e.g. "/media/anna/RQ7CARD"
    QString label;          // the file system's label, empty when it has none
    bool rq7Card = false;   // serial.yv5 at its root
    qint64 bytesTotal = -1; // -1 unknown
    bool removable = false; // safe removal may be offered for it
};

// Asked afresh each time the drive list drops down. Tests supply their own volumes.
using VolumeLister = std::function<std::vector<Volume>()>;

// What the list is made from; tests give mounts of every kind.
struct DriveListSources {
    std::vector<Mount> mounts;
    // udisks2's view; not available when udisks2 does not run on the system bus.
    UdisksView udisks;
    VolumeProbe probe = ProbeVolume;
    std::chrono::milliseconds deadline = kProbeDeadline;
    ProbeTimeUp timeUp; // empty: the deadline decides
};

// The RQ7 cards (sorted by root), then the other volumes a user would pick (sorted by root):
// what udisks2 counts as removable or user-mounted, or, for what it does not know or when it
// does not run, what is mounted under /media, /run/media or /mnt. Never listed: the system's
// own file systems, pseudo and temporary file systems, read-only images and per-user runtime
// folders. Only local file systems are looked at, each within the deadline.
std::vector<Volume> BuildDriveList(const DriveListSources& sources);

// The list from this machine's mounts and udisks2.
std::vector<Volume> ListMountedVolumes();

} // namespace rq7::ui
