// SPDX-License-Identifier: MIT
#include "fakes/PrivateSessionBus.h"

#include "fakes/MainLoopWait.h"

#include <QDBusConnectionInterface>

namespace pallex::test {

PrivateSessionBus::PrivateSessionBus()
{
    const auto config = dir_ / "session.conf";
    writeFile(config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir="
            + dir_.path().string()
            + "</listen>"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // --print-address=1 makes the daemon write its address as a line on standard output, read just
    // below.
    daemon_.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
            QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    // If the daemon does not start, or prints nothing within 10 seconds, address_ stays empty and
    // connect() is then given an empty address.
    if (daemon_.waitForStarted() && daemon_.waitForReadyRead(10000))
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateSessionBus::~PrivateSessionBus()
{
    // Teardown runs in a fixed order: this process's connections, then the mocks, then the daemon
    // they all depend on.
    for (const QString &name : connections_)
        QDBusConnection::disconnectFromBus(name);
    for (auto &mock : mocks_) {
        mock->terminate();
        // Each mock gets 3 seconds after SIGTERM before SIGKILL.
        if (!mock->waitForFinished(3000))
            mock->kill();
        mock->waitForFinished(1000);
    }
    daemon_.terminate();
    daemon_.waitForFinished(3000);
}

QDBusConnection PrivateSessionBus::connect(const QString &connectionName)
{
    // Names are recorded so the destructor can disconnect them. A name reused on every startMock,
    // such as "mock-watcher", is appended again each time.
    connections_ << connectionName;
    return QDBusConnection::connectToBus(address_, connectionName);
}

bool PrivateSessionBus::startMock(const QStringList &arguments, const QString &service)
{
    auto mock = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    mock->setProcessEnvironment(environment);
    // The mock's standard error goes to the test's own, and its standard output is discarded.
    mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mock->setStandardOutputFile(QProcess::nullDevice());
    // Debian's interpreter, which has python3-dbusmock; not one that PATH may put first.
    mock->start(QStringLiteral("/usr/bin/python3"),
        QStringList { QStringLiteral("-m"), QStringLiteral("dbusmock") } + arguments);
    if (!mock->waitForStarted())
        return false;
    QDBusConnection watcher = connect(QStringLiteral("mock-watcher"));
    QProcess *started = mock.get();
    // Stored before the wait, so a mock that never registers is still stopped by killMocks() or
    // the destructor.
    mocks_.push_back(std::move(mock));
    return waitUntil(
        [&] {
            // A mock that exits keeps this false, so startMock returns false only after the full
            // 15 seconds.
            return started->state() == QProcess::Running && watcher.interface()
                && watcher.interface()->isServiceRegistered(service).value();
        },
        std::chrono::seconds(15));
}

void PrivateSessionBus::killMocks()
{
    for (auto &mock : mocks_) {
        // SIGKILL with no SIGTERM first, so the services vanish as a crash would leave them.
        mock->kill();
        mock->waitForFinished(3000);
    }
    mocks_.clear();
}

} // namespace pallex::test
