// The file systems mounted in this process's view, read from the kernel's mount table without
// touching any of them (a hung network or USB volume must not hold the window).
#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <vector>

namespace rq7::ui {

struct Mount {
    QString rootPath; // the mount point, e.g. "/media/anna/RQ7CARD"
    QString source;   // what is mounted: "/dev/sdb1", "server:/share", "tmpfs"
    QString fsType;   // "vfat", "fuseblk", "nfs4", "squashfs"...
    QString label;    // the file system's label, empty when none is known
    bool readOnly = false;
};

// The entries of a /proc/PID/mountinfo text in order; a mount point mounted over again keeps
// only its last entry, the one that is visible. labels: device file -> label.
std::vector<Mount> ParseMountInfo(const QByteArray& text,
                                  const std::map<QString, QString>& labels = {});

// The labels udev publishes under /dev/disk/by-label, by canonical device file.
std::map<QString, QString> ReadDeviceLabels();

// This process's mounts, labelled.
std::vector<Mount> ReadMountTable();

} // namespace rq7::ui
