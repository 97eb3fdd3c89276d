// RQ7_Update_Tool: brings an RQ7 device's memory card up to date from the update server.
#include <QApplication>

#include "rq7_update.h"
#include "rq7_update_tool_app.h"

namespace {

// The application object, built before main as the tool's only instance.
CRQ7_Update_ToolApp theApp;

} // namespace

int main(int argc, char** argv) {
    rq7::RaiseOpenFilesLimit();
    QApplication application(argc, argv);
    theApp.InitInstance();
    return 0;
}
