// SPDX-License-Identifier: MIT
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>

class QObject;

namespace pallex {

// The desktop portal's common names, and the watch on the one request a portal client
// waits for at a time.
//
// A portal method that asks the desktop something returns at once with a Request object
// and answers later with that object's Response signal (response code, results). The
// object's path follows from the caller's unique name and a handle_token the caller
// chooses, so the client listens on that path before it calls: an answer cannot arrive
// unheard. Only the portal's own Response counts.
class PortalRequest {
public:
    static const QString service;
    static const QString path;
    static const QString requestInterface;
    static const QString sessionInterface;

    explicit PortalRequest(QDBusConnection bus);
    ~PortalRequest();
    PortalRequest(const PortalRequest &) = delete;
    PortalRequest &operator=(const PortalRequest &) = delete;

    // Listens for the Response of the request that `token` names, delivered to
    // `receiver`'s `slot` (uint response, QVariantMap results); forgets the one watched
    // before.
    void watch(const QString &token, QObject *receiver, const char *slot);
    // Stops listening; an answer that still comes is dropped.
    void unwatch();

    // The session's object path from a CreateSession answer (an object path, or a
    // string from older portals); empty when there is none.
    static QString sessionPath(const QVariantMap &results);

private:
    QDBusConnection bus_;
    QString path_;
    QObject *receiver_ = nullptr;
    const char *slot_ = nullptr;
};

} // namespace pallex
