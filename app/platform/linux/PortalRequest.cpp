// SPDX-License-Identifier: MIT
#include "app/platform/linux/PortalRequest.h"

#include <QDBusObjectPath>

namespace pallex {

// The portal's bus name and object path, and the two interfaces shared by every portal client
// here.
const QString PortalRequest::service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PortalRequest::path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString PortalRequest::requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString PortalRequest::sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

namespace {

// The part of a request path that stands for this connection: its unique name without
// the colon, dots as underscores.
QString senderPart(const QDBusConnection &bus)
{
    // For example, the unique name ":1.42" becomes "1_42".
    QString sender = bus.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    return sender.replace(QLatin1Char('.'), QLatin1Char('_'));
}

} // namespace

PortalRequest::PortalRequest(QDBusConnection bus)
    : bus_(std::move(bus))
{
}

PortalRequest::~PortalRequest()
{
    unwatch();
}

void PortalRequest::watch(const QString &token, QObject *receiver, const char *slot)
{
    // A new watch replaces the old one, so only the latest request's Response is delivered.
    unwatch();
    // For example: /org/freedesktop/portal/desktop/request/1_42/pallex_keys3_5.
    path_ = QStringLiteral("%1/request/%2/%3").arg(path, senderPart(bus_), token);
    receiver_ = receiver;
    slot_ = slot;
    // Passing the service restricts the match to signals from the portal's own name.
    bus_.connect(service, path_, requestInterface, QStringLiteral("Response"), receiver_, slot_);
}

void PortalRequest::unwatch()
{
    // Nothing is watched: unwatching twice, or before any watch, does nothing.
    if (path_.isEmpty())
        return;
    bus_.disconnect(service, path_, requestInterface, QStringLiteral("Response"), receiver_, slot_);
    path_.clear();
    receiver_ = nullptr;
    slot_ = nullptr;
}

QString PortalRequest::sessionPath(const QVariantMap &results)
{
    const QVariant handle = results.value(QStringLiteral("session_handle"));
    // The type of the handle is checked because older portals send a string; any other type gives
    // toString()'s result, which is empty for a missing entry.
    return handle.typeId() == qMetaTypeId<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                             : handle.toString();
}

} // namespace pallex
