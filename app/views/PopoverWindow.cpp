// SPDX-License-Identifier: MIT
#include "app/views/PopoverWindow.h"

#include "app/platform/PointerGrab.h"

#include <QMouseEvent>

namespace pallex {

PopoverWindow::PopoverWindow(QQmlEngine *engine, const Compositor &compositor, PointerGrab &pointerGrab)
    : QQuickView(engine, nullptr)
    , corners_(*this, compositor)
    , pointerGrab_(pointerGrab)
{
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    grabRetry_.setInterval(grabRetryInterval);
    connect(&grabRetry_, &QTimer::timeout, this, &PopoverWindow::tryGrab);
    // Without the pointer, losing the focus is the sign that the user turned elsewhere.
    // With it, the focus can only go by keyboard, and a keyboard grab takes it too
    // (the capture of a new shortcut holds one while the popover shows it).
    connect(this, &QWindow::activeChanged, this, [this] {
        if (isVisible() && !isActive() && !hasPointerGrab_ && !isOrdinaryWindow_)
            emit dismissed();
    });
}

void PopoverWindow::setOrdinaryWindow(bool ordinary)
{
    isOrdinaryWindow_ = ordinary;
    setFlags(ordinary ? Qt::Window : Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
}

void PopoverWindow::present(QScreen *screen, QPoint position)
{
    corners_.prepare();
    if (screen)
        setScreen(screen);
    setPosition(position);
    grabAttemptsLeft_ = isOrdinaryWindow_ ? 0 : grabAttempts;
    show();
    raise();
    requestActivate();
    grabRetry_.start();
}

void PopoverWindow::exposeEvent(QExposeEvent *event)
{
    QQuickView::exposeEvent(event);
    if (isExposed() && !hasPointerGrab_ && grabAttemptsLeft_ > 0)
        tryGrab();
}

// A window can grab the pointer only once the display shows it; another client's grab
// may also be in the way for a moment (the tray host's own, for one).
void PopoverWindow::tryGrab()
{
    if (!isVisible() || hasPointerGrab_ || grabAttemptsLeft_ <= 0) {
        grabRetry_.stop();
        return;
    }
    --grabAttemptsLeft_;
    hasPointerGrab_ = pointerGrab_.grab(*this);
    if (hasPointerGrab_ || grabAttemptsLeft_ == 0)
        grabRetry_.stop();
    else if (!grabRetry_.isActive())
        grabRetry_.start();
}

void PopoverWindow::releaseGrab()
{
    grabRetry_.stop();
    grabAttemptsLeft_ = 0;
    if (std::exchange(hasPointerGrab_, false))
        pointerGrab_.release();
}

void PopoverWindow::hideEvent(QHideEvent *event)
{
    releaseGrab();
    QQuickView::hideEvent(event);
    if (isOrdinaryWindow_)
        emit dismissed();
}

bool PopoverWindow::event(QEvent *event)
{
    if (!isOrdinaryWindow_
        && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
        // Under the grab every press comes here, also those on other windows.
        const auto *press = static_cast<QMouseEvent *>(event);
        if (!corners_.outline().contains(press->position().toPoint())) {
            event->accept();
            releaseGrab();
            emit dismissed();
            return true;
        }
    }
    return QQuickView::event(event);
}

} // namespace pallex
