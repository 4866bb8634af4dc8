// SPDX-License-Identifier: MIT
#include "app/shell/SingleInstance.h"

#include "app/support/TemporaryDirectory.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <stdexcept>

namespace pallex {

namespace {
constexpr int connectTimeoutMs = 1000;
const QByteArray reopenMessage = QByteArrayLiteral("reopen\n");
} // namespace

QString SingleInstance::defaultSocketPath()
{
    return QString::fromStdString((userTemporaryDirectory() / "instance.socket").string());
}

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent)
    , socketPath_(std::move(socketPath))
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::notifyRunningInstance()
{
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
    socket.write(reopenMessage);
    socket.waitForBytesWritten(connectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

SingleInstance::Claim SingleInstance::claim()
{
    if (server_)
        return Claim::claimed;
    errorString_.clear();
    if (socketPath_.isEmpty()) {
        try {
            socketPath_ = defaultSocketPath();
        } catch (const std::exception &error) {
            errorString_ = QString::fromStdString(error.what());
            return Claim::failed;
        }
    }
    // Two tries: a start that races with another one finds it on the second.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (notifyRunningInstance())
            return Claim::handedOver;
        auto *server = new QLocalServer(this);
        server->setSocketOptions(QLocalServer::UserAccessOption);
        // Nobody answered: a socket file left there is from an instance that crashed.
        QLocalServer::removeServer(socketPath_);
        if (server->listen(socketPath_)) {
            server_ = server;
            connect(server_, &QLocalServer::newConnection, this, [this] {
                while (QLocalSocket *client = server_->nextPendingConnection()) {
                    connect(client, &QLocalSocket::readyRead, this, [this, client] {
                        if (client->readAll().contains('\n'))
                            emit reopenRequested();
                        client->disconnectFromServer();
                    });
                    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
                }
            });
            return Claim::claimed;
        }
        errorString_ = QStringLiteral("Cannot listen on %1: %2").arg(socketPath_, server->errorString());
        delete server;
    }
    return Claim::failed;
}

} // namespace pallex
