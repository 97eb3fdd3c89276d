// The application: prepares the platform, runs the main dialog, and ends.
#pragma once

#include <functional>

#include "volume_lister.h"

class CRQ7_Update_ToolApp {
public:
    // Initialises the network layer; false when it cannot be used.
    using NetworkStartup = std::function<bool()>;
    using NetworkCleanup = std::function<void()>;

    CRQ7_Update_ToolApp();
    // Tests start the tool with a network layer that fails, or with their own volumes.
    CRQ7_Update_ToolApp(NetworkStartup startup, NetworkCleanup cleanup,
                        rq7::ui::VolumeLister listVolumes);

    // Runs the main dialog modally; false in every case, since the process ends afterwards.
    // Needs the QApplication.
    bool InitInstance();

private:
    NetworkStartup m_startNetwork;
    NetworkCleanup m_cleanupNetwork;
    rq7::ui::VolumeLister m_listVolumes;
};
