// A desktop notification (org.freedesktop.Notifications on the session bus), for a run that
// ends while the window is not looked at.
#pragma once

#include <QString>

namespace rq7::ui {

// Sends summary and body where a notification service is there; false when none answered.
// Waits at most a second for the service, so that a hung one cannot hold the window.
bool NotifyDesktop(const QString& summary, const QString& body);

} // namespace rq7::ui
