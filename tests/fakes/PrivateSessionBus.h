// SPDX-License-Identifier: MIT
#pragma once

#include "support/TempDir.h"

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace pallex::test {

// A D-Bus session bus of the test's own: nothing of the machine's session is on it, only
// the services the test starts. Everything started on it stops with it.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    // Empty when dbus-daemon did not start.
    const QString &address() const { return address_; }
    // A connection of this process to the bus, under a name of its own.
    QDBusConnection connect(const QString &connectionName);

    // Starts a python-dbusmock service on the bus: `arguments` follow
    // "python3 -m dbusmock". Waits until `service` is on the bus; false if it never came.
    bool startMock(const QStringList &arguments, const QString &service);
    // Ends the mock services started so far (SIGKILL: gone as a crashed service is).
    void killMocks();

private:
    TempDir dir_ { "pallex-bus" };
    QProcess daemon_;
    QString address_;
    std::vector<std::unique_ptr<QProcess>> mocks_;
    QStringList connections_;
};

} // namespace pallex::test
