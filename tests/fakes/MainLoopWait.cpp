// SPDX-License-Identifier: MIT
#include "fakes/MainLoopWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace pallex::test {

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    // The answer that ends the wait is the one returned: asking again could see a
    // passing state gone (a window mapped and unmapped, a probe that failed once).
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (condition())
            return true;
        if (timer.elapsed() >= limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

void spinFor(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace pallex::test
