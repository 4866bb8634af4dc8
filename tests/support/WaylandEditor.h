// SPDX-License-Identifier: MIT
#pragma once

#include "fakes/MainLoopWait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>

namespace pallex::test {

// The test editor as a native Wayland window (the Wayland rig): its text and whether it
// has the keyboard focus, as it prints them.
class WaylandEditor {
public:
    // `arguments` are the test editor's beside its title (--class, --terminal).
    explicit WaylandEditor(const QStringList &arguments = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
        process_.start(
            QStringLiteral(PALLEX_TEST_EDITOR), QStringList { "--title", "Wayland target" } + arguments);
    }
    ~WaylandEditor()
    {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    WaylandEditor(const WaylandEditor &) = delete;
    WaylandEditor &operator=(const WaylandEditor &) = delete;

    bool waitForFocus()
    {
        using namespace std::chrono_literals;
        return waitUntil([this] { return hasFocus_; }, 15s);
    }
    bool hasFocus() const { return hasFocus_; }
    // How often it lost the focus.
    int focusLosses() const { return focusLosses_; }
    const QString &text() const { return text_; }

private:
    void read()
    {
        while (process_.canReadLine()) {
            const QJsonObject line = QJsonDocument::fromJson(process_.readLine()).object();
            const QString event = line.value("event").toString();
            if (event == QStringLiteral("text")) {
                text_ = line.value("text").toString();
            } else if (event == QStringLiteral("focus")) {
                const bool in = line.value("in").toBool();
                if (hasFocus_ && !in)
                    ++focusLosses_;
                hasFocus_ = in;
            }
        }
    }

    QProcess process_;
    QString text_;
    bool hasFocus_ = false;
    int focusLosses_ = 0;
};

} // namespace pallex::test
