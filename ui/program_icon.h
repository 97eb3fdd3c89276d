// The program icon, shown by the window, the about box and the desktop.
#pragma once

#include <QIcon>

namespace rq7::ui {

QIcon ProgramIcon();

} // namespace rq7::ui
