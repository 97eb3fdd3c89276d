#include "volume_lister.h"

#include <QStorageInfo>
#include <algorithm>

namespace rq7::ui {

std::vector<Volume> ListMountedVolumes() {
    std::vector<Volume> volumes;
    for (const QStorageInfo& storage : QStorageInfo::mountedVolumes()) {
        if (storage.isValid() && storage.isReady()) {
            volumes.push_back({storage.rootPath(), storage.name()});
        }
    }
    std::sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
        return QString::compare(a.rootPath, b.rootPath) < 0;
    });
    return volumes;
}

} // namespace rq7::ui
