// SPDX-License-Identifier: MIT
// The tray item's notifications: to the desktop's notification service on the session
// bus (here a private bus with a stand-in service), and to the tray icon's own message
// when there is no such service.
#include "app/platform/linux/SystemTrayItem.h"

#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "support/TempDir.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// Stands in for the desktop's notification service: keeps what it is asked to show.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString appName;
        QString summary;
        QString body;
    };
    QList<Shown> shown;

public slots:
    uint Notify(const QString &appName, uint, const QString &, const QString &summary, const QString &body,
        const QStringList &, const QVariantMap &, int)
    {
        shown.append({ appName, summary, body });
        return static_cast<uint>(shown.size());
    }
};

// A private session bus for this process, started before anything connects to one. It
// starts no services of the machine: only what a test registers is there.
struct PrivateSessionBus {
    TempDir dir;
    QProcess daemon;
    QString address;
    PrivateSessionBus()
    {
        const auto config = dir / "session.conf";
        writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir="
                + dir.path().string()
                + "</listen>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        daemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
                QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
        if (daemon.waitForStarted() && daemon.waitForReadyRead(10000))
            address = QString::fromUtf8(daemon.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    }
    ~PrivateSessionBus()
    {
        daemon.terminate();
        daemon.waitForFinished(3000);
    }
};

TEST(SystemTrayItemRigTest, NotificationsGoToTheDesktopsNotificationService)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    // The service on a connection of its own, as another process would have it.
    QDBusConnection serviceBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("notifications"));
    NotificationService service;
    ASSERT_TRUE(serviceBus.registerObject(
        QStringLiteral("/org/freedesktop/Notifications"), &service, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    SystemTrayItem tray;
    tray.showNotification(
        QStringLiteral("Pallex cannot transcribe"), QStringLiteral("The model is damaged."));
    ASSERT_TRUE(waitUntil([&] { return service.shown.size() == 1; }, 10s));
    EXPECT_EQ(service.shown[0].appName, "Pallex");
    EXPECT_EQ(service.shown[0].summary, "Pallex cannot transcribe");
    EXPECT_EQ(service.shown[0].body, "The model is damaged.");
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notifications"));
}

TEST(SystemTrayItemRigTest, WithoutANotificationServiceTheTraysMessageIsUsed)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    LogCapture log;
    SystemTrayItem tray;
    tray.showNotification(QStringLiteral("No microphone available"), QStringLiteral("Connect one."));
    EXPECT_TRUE(waitUntil(
        [&] {
            return log.logged(
                "[Pallex] No notification service (org.freedesktop.DBus.Error.ServiceUnknown); using the "
                "tray's message");
        },
        10s));
}

} // namespace
} // namespace pallex::test

#include "SystemTrayItemRigTest.moc"
