#include "volume_lister.h"

#include <QSet>
#include <algorithm>

namespace rq7::ui {

namespace {

// udisks2 answers at once when it runs; the drop-down must not wait on one that hangs.
constexpr std::chrono::milliseconds kUdisksTimeout{300};

// Kernel and sandbox file systems, memory-backed ones, and the mounts of containers and
// desktop helpers: none of them can be a card.
const QSet<QString> kPseudoTypes = {
    "autofs",        "binfmt_misc",
    "bpf",           "cgroup",
    "cgroup2",       "configfs",
    "debugfs",       "devpts",
    "devtmpfs",      "efivarfs",
    "fusectl",       "hugetlbfs",
    "mqueue",        "nsfs",
    "proc",          "pstore",
    "ramfs",         "rpc_pipefs",
    "securityfs",    "selinuxfs",
    "sysfs",         "tmpfs",
    "tracefs",       "overlay",
    "aufs",          "nfsd",
    "fuse.lxcfs",    "fuse.gvfsd-fuse",
    "fuse.portal",   "fuse.xdg-document-portal",
    "fuse.snapfuse", "fuse.squashfuse",
    "squashfs",      "erofs",
    "cramfs",
};

// Shares over a network: their root is never looked at, since a server that has gone would
// hold the look for minutes.
const QSet<QString> kNetworkTypes = {
    "nfs",   "nfs4",      "cifs",           "smb3",        "smbfs",       "ncpfs",     "afs",
    "ceph",  "glusterfs", "fuse.glusterfs", "fuse.sshfs",  "fuse.rclone", "fuse.s3fs", "fuse.davfs",
    "davfs", "9p",        "lustre",         "fuse.gcsfuse"};

bool IsNetwork(const Mount& mount) {
    // "//server/share" and "host:/path" name a share whatever the type says.
    return kNetworkTypes.contains(mount.fsType) || mount.source.startsWith(QLatin1String("//")) ||
           mount.source.contains(QLatin1String(":/"));
}

bool IsAtOrBelow(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder + '/');
}

// The computer's own file systems and the trees the system keeps for itself, including the
// per-user runtime folders below /run/user.
bool IsSystemPlace(const QString& root) {
    static const QStringList kOwn = {"/",    "/home", "/root", "/opt", "/srv",
                                     "/tmp", "/efi",  "/nix",  "/gnu"};
    static const QStringList kTrees = {"/proc", "/sys", "/dev", "/run", "/snap",
                                       "/boot", "/etc", "/usr", "/var"};
    if (kOwn.contains(root)) {
        return true;
    }
    if (IsAtOrBelow(root, QStringLiteral("/run/media"))) {
        return root == QLatin1String("/run/media");
    }
    return std::any_of(kTrees.begin(), kTrees.end(),
                       [&](const QString& tree) { return IsAtOrBelow(root, tree); });
}

// Where desktops and users mount what they plug in.
bool IsUserPlace(const QString& root) {
    return root.startsWith(QLatin1String("/media/")) ||
           root.startsWith(QLatin1String("/run/media/")) || IsAtOrBelow(root, "/mnt");
}

const UdisksVolume* UdisksVolumeAt(const UdisksView& view, const QString& root) {
    const std::string point = root.toStdString();
    for (const UdisksVolume& volume : view.volumes) {
        if (std::find(volume.mountPoints.begin(), volume.mountPoints.end(), point) !=
            volume.mountPoints.end()) {
            return &volume;
        }
    }
    return nullptr;
}

} // namespace

std::vector<Volume> BuildDriveList(const DriveListSources& sources) {
    std::vector<const Mount*> candidates;
    std::vector<QString> looked;
    std::vector<std::size_t> lookOf; // index into looked, or npos
    for (const Mount& mount : sources.mounts) {
        if (kPseudoTypes.contains(mount.fsType) || IsSystemPlace(mount.rootPath)) {
            continue;
        }
        candidates.push_back(&mount);
        if (IsNetwork(mount)) {
            lookOf.push_back(std::string::npos);
        } else {
            lookOf.push_back(looked.size());
            looked.push_back(mount.rootPath);
        }
    }
    const std::vector<std::optional<VolumeFacts>> facts =
        ProbeVolumes(looked, sources.probe, sources.deadline, sources.timeUp);

    std::vector<Volume> volumes;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Mount& mount = *candidates[i];
        // A volume that did not answer in time counts as unmarked and of unknown size.
        VolumeFacts seen;
        if (lookOf[i] != std::string::npos && facts[lookOf[i]].has_value()) {
            seen = *facts[lookOf[i]];
        }
        const UdisksVolume* known =
            sources.udisks.available ? UdisksVolumeAt(sources.udisks, mount.rootPath) : nullptr;
        // udisks2 judges what it knows; the place judges the rest (network shares, FUSE
        // mounts of image files) and everything when udisks2 does not run.
        const bool userVolume = known != nullptr
                                    ? IsUserVolume(*known, mount.rootPath.toStdString())
                                    : IsUserPlace(mount.rootPath);
        Volume volume;
        volume.rootPath = mount.rootPath;
        volume.rq7Card = seen.rq7Card;
        if (!volume.rq7Card && !userVolume) {
            continue;
        }
        volume.label = known != nullptr && !known->label.empty()
                           ? QString::fromStdString(known->label)
                           : mount.label;
        // The device's size is the one printed on the card; the file system's is a little less.
        if (known != nullptr && known->size > 0) {
            volume.bytesTotal = static_cast<qint64>(known->size);
        } else {
            volume.bytesTotal = seen.bytesTotal;
        }
        // Without udisks2 the entry is still offered, so that the user hears why it fails.
        volume.removable =
            sources.udisks.available ? known != nullptr && userVolume : IsUserPlace(mount.rootPath);
        volumes.push_back(std::move(volume));
    }
    std::stable_sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
        if (a.rq7Card != b.rq7Card) {
            return a.rq7Card;
        }
        return QString::compare(a.rootPath, b.rootPath) < 0;
    });
    return volumes;
}

std::vector<Volume> ListMountedVolumes() {
    DriveListSources sources;
    sources.mounts = ReadMountTable();
    sources.udisks = ListUdisksVolumes(kUdisksTimeout);
    return BuildDriveList(sources);
}

} // namespace rq7::ui
