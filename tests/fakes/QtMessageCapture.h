// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace pallex::test {

// Collects Qt's warnings (QML's among them) while it exists; one at a time, main
// thread only.
class QtMessageCapture {
public:
    QtMessageCapture()
    {
        current() = this;
        previous_ = qInstallMessageHandler(&QtMessageCapture::handle);
    }
    ~QtMessageCapture()
    {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    QtMessageCapture(const QtMessageCapture &) = delete;
    QtMessageCapture &operator=(const QtMessageCapture &) = delete;

    // The warnings that came from the QML engine or a view's document.
    QStringList qmlWarnings() const
    {
        QStringList found;
        for (const auto &message : warnings)
            if (message.contains(QLatin1String("QQml")) || message.contains(QLatin1String("qrc:/"))
                || message.contains(QLatin1String("QML")))
                found << message;
        return found;
    }

    QStringList warnings;

private:
    static QtMessageCapture *&current()
    {
        static QtMessageCapture *capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (QtMessageCapture *capture = current(); capture && type >= QtWarningMsg && type != QtInfoMsg)
            capture->warnings << message;
        if (QtMessageCapture *capture = current(); capture && capture->previous_)
            capture->previous_(type, context, message);
    }

    QtMessageHandler previous_ = nullptr;
};

} // namespace pallex::test
