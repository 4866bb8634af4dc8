// SPDX-License-Identifier: MIT
#include "app/platform/linux/DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

namespace pallex {

// Calls Notify with the Desktop Notifications argument order: application name, replaces-id 0 (a
// new notification), icon, summary, body, no actions, no hints and expiry -1 (the server's
// default). asyncCall returns at once, and its reply is dropped.
void DesktopNotification::show(const QString &summary, const QString &body)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("Notify"));
    message << QStringLiteral("Pallex") << 0u << QStringLiteral("com.northquill.pallex") << summary << body
            << QStringList() << QVariantMap() << -1;
    QDBusConnection::sessionBus().asyncCall(message);
}

} // namespace pallex
