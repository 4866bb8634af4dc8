// SPDX-License-Identifier: MIT
#include "app/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <unistd.h>

namespace pallex {

namespace {
// Used both as the wait for the connection and as the wait for the write, so a start that cannot
// reach an instance gives up after about a second.
constexpr int connectTimeoutMs = 1000;
// The listener only looks for a newline in what it reads, so the trailing line break is what makes
// this message count as a request.
const QByteArray reopenMessage = QByteArrayLiteral("reopen\n");
} // namespace

QString SingleInstance::defaultSocketPath()
{
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // If the runtime folder is unset or does not exist, the socket goes in the temporary folder,
    // and the user id in its name keeps each user's socket apart.
    if (folder.isEmpty() || !QDir(folder).exists())
        return QDir::temp().filePath(QStringLiteral("pallex-%1.instance").arg(getuid()));
    return QDir(folder).filePath(QStringLiteral("pallex.instance"));
}

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent)
    , socketPath_(std::move(socketPath))
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::notifyRunningInstance()
{
    // This connect blocks. A true result means some instance accepted the connection, whether or
    // not the write below then completed in time.
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
    socket.write(reopenMessage);
    socket.waitForBytesWritten(connectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::claim()
{
    // A claim made again after a success keeps the existing server and answers true.
    if (server_)
        return true;
    // Two tries: a start that races with another one finds it on the second.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (notifyRunningInstance())
            return false;
        auto *server = new QLocalServer(this);
        // Limits the socket to the user who owns it.
        server->setSocketOptions(QLocalServer::UserAccessOption);
        // Nobody answered: a socket file left there is from an instance that crashed.
        QLocalServer::removeServer(socketPath_);
        if (server->listen(socketPath_)) {
            server_ = server;
            connect(server_, &QLocalServer::newConnection, this, [this] {
                while (QLocalSocket *client = server_->nextPendingConnection()) {
                    connect(client, &QLocalSocket::readyRead, this, [this, client] {
                        // Each read that contains a newline emits once. A client that disconnects
                        // without sending anything emits nothing.
                        if (client->readAll().contains('\n'))
                            emit reopenRequested();
                        client->disconnectFromServer();
                    });
                    // Each client socket deletes itself once it disconnects, which also drops the
                    // connections made on it.
                    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
                }
            });
            return true;
        }
        // Listening can fail, for example when a start racing with this one created the socket
        // between the removal and listen(). The next pass then tries to notify that one.
        delete server;
    }
    return false;
}

} // namespace pallex
