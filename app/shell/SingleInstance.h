// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <optional>

class QLocalServer;
class QLocalSocket;

namespace pallex {

// One running application per user: the first start listens on a socket in the user's
// private folder; a later start finds it there, asks it to show itself and gives way.
// The same socket carries the shortcut commands (`pallex --press`) that a desktop's key
// binding runs. Only processes of the same user are heard: the socket lives in the
// user's private folder, is made for the owner alone, and every connection's peer is
// checked.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        claimed, // this process is now the instance
        handedOver, // another one runs; it has been asked to show its popover
        failed, // neither: errorString() says why
    };

    // The shortcut commands, as `pallex --press` sends them.
    enum class Command { press, release, toggle };
    // The command's word ("press"); parseCommand() reads it back, nullopt for any other.
    static const char *commandName(Command command);
    static std::optional<Command> parseCommand(QByteArrayView word);

    // The socket of the user's instance, in the private folder (userTemporaryDirectory()).
    // Throws std::runtime_error when that folder cannot be used.
    static QString defaultSocketPath();

    // Hands a command to the running instance and returns without waiting for it to act.
    // False with the reason in `error` when no instance runs (or its socket cannot be
    // reached). An empty path stands for defaultSocketPath(). Needs no Qt application.
    static bool sendCommand(Command command, QString *error, QString socketPath = {});

    // An empty path stands for defaultSocketPath().
    explicit SingleInstance(QString socketPath = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    Claim claim();
    // Why the last claim failed.
    const QString &errorString() const { return errorString_; }

signals:
    // A later start asked the running instance to show itself.
    void reopenRequested();
    // A shortcut command arrived from a process of this user.
    void commandReceived(pallex::SingleInstance::Command command);

private:
    bool notifyRunningInstance();
    void accept(QLocalSocket *client);
    void readMessages(QLocalSocket *client);

    QString socketPath_;
    QString errorString_;
    QLocalServer *server_ = nullptr;
};

} // namespace pallex
