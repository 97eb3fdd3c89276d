#include "program_icon.h"

// The icon lives in a static library's resources, which only register when asked to;
// Q_INIT_RESOURCE must be used outside any namespace.
static void RegisterProgramResources() {
    Q_INIT_RESOURCE(rq7_update_tool);
}

namespace rq7::ui {

QIcon ProgramIcon() {
    static const bool registered = (RegisterProgramResources(), true);
    (void)registered;
    return QIcon(QStringLiteral(":/rq7/rq7_update_tool.png"));
}

} // namespace rq7::ui
