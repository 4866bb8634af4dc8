// SPDX-License-Identifier: MIT
#include "app/support/Task.h"

#include "app/support/Log.h"

#include <QCoreApplication>
#include <QTimer>

namespace pallex::detail {

void logDroppedTaskException(std::exception_ptr error)
{
    try {
        // Rethrowing is the only way to inspect the stored exception; one derived from
        // std::exception yields its message.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        Log::system("[Pallex] Unhandled error in background task: %s", e.what());
    } catch (...) {
        Log::system("[Pallex] Unhandled error in background task");
    }
}

void resumeAfter(std::chrono::milliseconds delay, std::coroutine_handle<> handle)
{
    auto *app = QCoreApplication::instance();
    // Without a QCoreApplication no timer can fire, so the coroutine stays suspended.
    if (!app)
        return;
    // With the application object as context, the lambda runs on the main thread.
    QTimer::singleShot(delay, Qt::PreciseTimer, app, [handle] { handle.resume(); });
}

} // namespace pallex::detail
