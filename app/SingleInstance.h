// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace pallex {

// One running application per user: the first start listens on a private local
// socket; a later start finds it there, asks it to show itself and gives way.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket of the user's instance: in $XDG_RUNTIME_DIR, else in the temporary folder.
    static QString defaultSocketPath();

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the instance. False when another one runs; it has
    // then been asked to show its popover.
    bool claim();

signals:
    // A later start asked the running instance to show itself.
    void reopenRequested();

private:
    bool notifyRunningInstance();

    QString socketPath_;
    QLocalServer *server_ = nullptr;
};

} // namespace pallex
