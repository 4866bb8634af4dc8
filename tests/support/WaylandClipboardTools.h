// SPDX-License-Identifier: MIT
#pragma once

#include "fakes/MainLoopWait.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

namespace pallex::test {

// Runs a program to its end, feeding it `input`; its standard output.
inline QByteArray runToEnd(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    using namespace std::chrono_literals;
    QProcess process;
    process.start(program, arguments);
    process.waitForStarted();
    process.write(input);
    process.closeWriteChannel();
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10s);
    return process.readAllStandardOutput();
}

// What a native Wayland window reads from the clipboard as `type` (wl-paste).
inline QByteArray wlPaste(const QString &type)
{
    return runToEnd(QStringLiteral("wl-paste"), { "--no-newline", "--type", type });
}

// The types the clipboard offers to Wayland windows, sorted.
inline QStringList wlPasteTypes()
{
    QStringList types = QString::fromUtf8(runToEnd(QStringLiteral("wl-paste"), { "--list-types" }))
                            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    types.sort();
    return types;
}

} // namespace pallex::test
