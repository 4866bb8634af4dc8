// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace pallex {

// Notification names the application posts.
namespace Notifications {
inline const QString recordingStateChanged = QStringLiteral("RecordingStateChanged");
inline const QString hotkeyChanged = QStringLiteral("hotkeyChanged");
// User-info key of recordingStateChanged: a bool.
inline const QString isRecordingKey = QStringLiteral("isRecording");
} // namespace Notifications

struct Notification {
    QString name;
    QVariantMap userInfo;
};

// The in-process notification center. Observers run on the main thread: a post from
// the main thread delivers at once, in the order the observers were added; a post from
// another thread is delivered on the main loop. An observer goes away with its
// context object, or when removed by its token.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification &)>;
    using Token = quint64;

    static NotificationCenter &defaultCenter();

    Token addObserver(const QString &name, QObject *context, Observer observer);
    void removeObserver(Token token);
    void post(const QString &name, const QVariantMap &userInfo = {});

private:
    struct Entry {
        Token token;
        QString name;
        QPointer<QObject> context;
        bool hasContext;
        Observer observer;
    };
    void deliver(const Notification &notification);

    std::vector<Entry> entries_;
    Token nextToken_ = 1;
};

} // namespace pallex
