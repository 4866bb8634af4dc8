// SPDX-License-Identifier: MIT
#include "app/shell/SingleInstance.h"

#include "app/support/Log.h"
#include "app/support/TemporaryDirectory.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pallex {

namespace {
// Bounds both the wait for the running instance to accept a connection and the wait for the reopen
// line to be written.
constexpr int connectTimeoutMs = 1000;
const QByteArray reopenMessage = QByteArrayLiteral("reopen");
// A client that never finishes its line is not kept waiting on.
constexpr qsizetype maxMessageBytes = 256;

// The user id of the process at the other end of a local socket; nullopt when the
// system does not say.
std::optional<uid_t> peerUser(qintptr descriptor)
{
    // SO_PEERCRED fills this with the pid, uid and gid the peer had when it connected; only the
    // uid is used, and a negative descriptor or a failed query gives nullopt.
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (descriptor < 0
        || getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}
} // namespace

const char *SingleInstance::commandName(Command command)
{
    switch (command) {
    case Command::press:
        return "press";
    case Command::release:
        return "release";
    case Command::toggle:
        return "toggle";
    }
    return "";
}

std::optional<SingleInstance::Command> SingleInstance::parseCommand(QByteArrayView word)
{
    // Compares the word exactly with each command's name in turn: "toggle" yields Command::toggle,
    // while "Toggle" or "toggle " yields nullopt.
    for (Command command : { Command::press, Command::release, Command::toggle })
        if (word == QByteArrayView(commandName(command)))
            return command;
    return std::nullopt;
}

QString SingleInstance::defaultSocketPath()
{
    return QString::fromStdString((userTemporaryDirectory() / "instance.socket").string());
}

bool SingleInstance::sendCommand(Command command, QString *error, QString socketPath)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (socketPath.isEmpty()) {
        try {
            socketPath = defaultSocketPath();
        } catch (const std::exception &failure) {
            return fail(QString::fromStdString(failure.what()));
        }
    }
    // A plain socket: this runs in a short-lived process that a key binding starts, which
    // must neither open a display nor wait for anything.
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that the zero-initialised address already
    // holds: on Linux sun_path has 108 bytes, so a 107-byte path fits and a 108-byte one is
    // refused.
    if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return fail(QStringLiteral("The socket path %1 is too long").arg(socketPath));
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int cause = errno;
        ::close(fd);
        // ENOENT means no socket file exists; ECONNREFUSED means a file is left but nobody listens
        // on it. Both mean no instance runs.
        if (cause == ENOENT || cause == ECONNREFUSED)
            return fail(QStringLiteral("Pallex is not running"));
        return fail(QStringLiteral("Cannot reach Pallex at %1: %2")
                        .arg(socketPath, QString::fromLocal8Bit(std::strerror(cause))));
    }
    const QByteArray message = QByteArray(commandName(command)) + '\n';
    // MSG_NOSIGNAL turns a peer that already closed into an EPIPE error instead of a SIGPIPE that
    // would end this process; a short write counts as a failure.
    const bool written
        = ::send(fd, message.constData(), static_cast<std::size_t>(message.size()), MSG_NOSIGNAL)
        == message.size();
    const int cause = errno;
    ::close(fd);
    if (!written)
        return fail(
            QStringLiteral("Cannot send to Pallex: %1").arg(QString::fromLocal8Bit(std::strerror(cause))));
    return true;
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
    // Once connected the instance counts as running, so true is returned whatever becomes of this
    // write.
    socket.write(reopenMessage + '\n');
    socket.waitForBytesWritten(connectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::accept(QLocalSocket *client)
{
    // Every accepted client is freed after it disconnects, including one aborted for an overlong
    // line.
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    // The folder and the socket's mode keep other users out already; the peer's own
    // word settles it, as a command drives the dictation.
    const std::optional<uid_t> peer = peerUser(client->socketDescriptor());
    // A peer whose uid cannot be read is refused like one of another user.
    if (!peer || *peer != ::getuid()) {
        Log::system("[Pallex] Refused a connection to the instance socket from another user");
        client->abort();
        client->deleteLater();
        return;
    }
    connect(client, &QLocalSocket::readyRead, this, [this, client] { readMessages(client); });
    // Bytes that arrived before the readyRead connection above would not raise the signal again,
    // so they are read now.
    if (client->bytesAvailable() > 0)
        readMessages(client);
}

void SingleInstance::readMessages(QLocalSocket *client)
{
    // Handles each complete line in order; a trailing partial line stays buffered until its
    // newline arrives.
    while (client->canReadLine()) {
        const QByteArray line = client->readLine().trimmed();
        if (line == reopenMessage) {
            emit reopenRequested();
        } else if (const auto command = parseCommand(line)) {
            emit commandReceived(*command);
        } else {
            Log::system("[Pallex] Ignored an unknown message on the instance socket");
        }
    }
    // Only what remains after the last complete line counts: a client holding more than 256 bytes
    // with no newline is cut off, and its disconnect frees it.
    if (client->bytesAvailable() > maxMessageBytes)
        client->abort();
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
        // Asked first: if an instance answers, it is told to reopen and this process gives way
        // without touching the socket file.
        if (notifyRunningInstance())
            return Claim::handedOver;
        auto *server = new QLocalServer(this);
        // UserAccessOption makes the socket file accessible to its owner only.
        server->setSocketOptions(QLocalServer::UserAccessOption);
        // Nobody answered: a socket file left there is from an instance that crashed.
        QLocalServer::removeServer(socketPath_);
        // If another start created the socket between the notify and this listen, listen fails;
        // the server is discarded and the second pass reaches that instance through
        // notifyRunningInstance().
        if (server->listen(socketPath_)) {
            server_ = server;
            connect(server_, &QLocalServer::newConnection, this, [this] {
                while (QLocalSocket *client = server_->nextPendingConnection())
                    accept(client);
            });
            return Claim::claimed;
        }
        // After two failed passes this message from the last listen is what errorString() reports.
        errorString_ = QStringLiteral("Cannot listen on %1: %2").arg(socketPath_, server->errorString());
        delete server;
    }
    return Claim::failed;
}

} // namespace pallex
