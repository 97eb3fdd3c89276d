#include "rq7_update_tool_app.h"

#include <QApplication>

#include "message_box.h"
#include "program_icon.h"
#include "rq7_update.h"
#include "rq7_update_tool_dlg.h"
#include "rq7_version.h"
#include "settings_file.h"
#include "string_table.h"

CRQ7_Update_ToolApp::CRQ7_Update_ToolApp()
    : CRQ7_Update_ToolApp(rq7::StartNetwork, rq7::StopNetwork, rq7::ui::ListMountedVolumes) {}

CRQ7_Update_ToolApp::CRQ7_Update_ToolApp(NetworkStartup startup, NetworkCleanup cleanup,
                                         rq7::ui::VolumeLister listVolumes)
    : m_startNetwork(std::move(startup)), m_cleanupNetwork(std::move(cleanup)),
      m_listVolumes(std::move(listVolumes)) {}

bool CRQ7_Update_ToolApp::InitInstance() {
    // What the platform needs to know of the program before any window opens.
    QApplication::setApplicationName(QString::fromUtf8(rq7::res::kAppName));
    QApplication::setApplicationVersion(QStringLiteral(RQ7_FILE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(RQ7_DESKTOP_ID));
    QApplication::setWindowIcon(rq7::ui::ProgramIcon());

    if (!m_startNetwork()) {
        rq7::ui::ShowToolMessage(nullptr, QString::fromUtf8(rq7::res::kStrSocketsInitFailed));
        return false;
    }

    // The settings file names the server without a rebuild; a file that cannot be used is
    // named with its line, and the built-in settings stay.
    rq7::ClientSettings settings;
    const rq7::SettingsFileResult file = rq7::ReadSettingsFile(rq7::SettingsFilePath(), settings);
    if (!file.problem.empty()) {
        rq7::ui::ShowToolMessage(nullptr, QString::fromStdString(file.problem));
    }
    {
        CRQ7_Update_ToolDlg dlg(m_listVolumes, settings);
        // OK, Cancel and the close box all end the tool alike.
        dlg.exec();
    }
    m_cleanupNetwork();
    return false;
}
