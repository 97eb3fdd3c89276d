#include "desktop_notification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "rq7_version.h"
#include "string_table.h"

namespace rq7::ui {

bool NotifyDesktop(const QString& summary, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false; // no session bus: nothing shows notifications
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // The desktop file names the program and its icon to the notification service.
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral(RQ7_DESKTOP_ID));
    call << QString::fromUtf8(res::kAppName) << 0u << QStringLiteral(RQ7_DESKTOP_ID) << summary
         << body << QStringList() << hints << -1;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace rq7::ui
