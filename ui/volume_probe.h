// A look at each volume's root (is it an RQ7 card, how big is it) that never holds the window:
// every look runs on its own thread, and a volume that has not answered by the deadline is
// left unmarked. A hung device can keep its thread forever; it is not asked again while it
// does.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace rq7::ui {

struct VolumeFacts {
    bool rq7Card = false;   // serial.yv5 is a file at its root
    qint64 bytesTotal = -1; // size of its file system, -1 unknown
};

// Runs on a worker thread; must own whatever it uses.
using VolumeProbe = std::function<VolumeFacts(const QString& rootPath)>;

VolumeFacts ProbeVolume(const QString& rootPath);

inline constexpr std::chrono::milliseconds kProbeDeadline{400};

// Whether the look stops waiting, given how many roots have not answered yet; empty: once
// the deadline has passed. Tests end the wait at a known point instead of a time.
using ProbeTimeUp = std::function<bool(std::size_t unanswered)>;

// One answer per root, in order: nullopt for a root that did not answer in time.
std::vector<std::optional<VolumeFacts>> ProbeVolumes(const std::vector<QString>& roots,
                                                     const VolumeProbe& probe,
                                                     std::chrono::milliseconds deadline,
                                                     const ProbeTimeUp& timeUp = {});

} // namespace rq7::ui
