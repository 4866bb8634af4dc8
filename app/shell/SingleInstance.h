// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace pallex {

// One running application per user: the first start listens on a socket in the user's
// private folder; a later start finds it there, asks it to show itself and gives way.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        claimed, // this process is now the instance
        handedOver, // another one runs; it has been asked to show its popover
        failed, // neither: errorString() says why
    };

    // The socket of the user's instance, in the private folder (userTemporaryDirectory()).
    // Throws std::runtime_error when that folder cannot be used.
    static QString defaultSocketPath();

    // An empty path stands for defaultSocketPath().
    explicit SingleInstance(QString socketPath = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    Claim claim();
    // Why the last claim failed.
    const QString &errorString() const { return errorString_; }

signals:
    // A later start asked the running instance to show itself.
    void reopenRequested();

private:
    bool notifyRunningInstance();

    QString socketPath_;
    QString errorString_;
    QLocalServer *server_ = nullptr;
};

} // namespace pallex
