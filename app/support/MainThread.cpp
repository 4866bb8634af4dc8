// SPDX-License-Identifier: MIT
#include "app/support/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace pallex {

bool isMainThread()
{
    auto *app = QCoreApplication::instance();
    // While no application object exists, every thread counts as the main thread.
    return !app || QThread::currentThread() == app->thread();
}

void postToMainThread(std::function<void()> function)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    // A queued invocation on the application object runs the function later from the event loop,
    // even when posted from the main thread.
    QMetaObject::invokeMethod(app, std::move(function), Qt::QueuedConnection);
}

} // namespace pallex
