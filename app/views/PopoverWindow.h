// SPDX-License-Identifier: MIT
#pragma once

#include "app/views/WindowCorners.h"

#include <QQuickView>
#include <QTimer>

namespace pallex {

class Compositor;
class PointerGrab;

// The popover's window: a frameless view with rounded corners that takes the keyboard
// focus for its search field and goes away when the user turns elsewhere. While shown
// it holds the pointer, as a menu does: a press outside it dismisses it and reaches no
// other window. Until it has the pointer (another client may hold it for a while; the
// window keeps trying for two seconds), losing the focus dismisses it instead.
class PopoverWindow : public QQuickView {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds grabRetryInterval { 25 };
    static constexpr int grabAttempts = 80;

    PopoverWindow(QQmlEngine *engine, const Compositor &compositor, PointerGrab &pointerGrab);

    // Shows it with its top-left corner at `position` on `screen`, raised and focused.
    void present(QScreen *screen, QPoint position);
    // Without a tray to open it from, it is an ordinary window: decorated, left open
    // until the user closes it, without holding the pointer.
    void setOrdinaryWindow(bool ordinary);
    bool isOrdinaryWindow() const { return isOrdinaryWindow_; }

    bool hasPointerGrab() const { return hasPointerGrab_; }
    WindowCorners &corners() { return corners_; }

signals:
    // A press outside it or the focus going to another window; as an ordinary window,
    // the user closed it.
    void dismissed();

protected:
    bool event(QEvent *event) override;
    void exposeEvent(QExposeEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void tryGrab();
    void releaseGrab();

    WindowCorners corners_;
    PointerGrab &pointerGrab_;
    QTimer grabRetry_;
    int grabAttemptsLeft_ = 0;
    bool hasPointerGrab_ = false;
    bool isOrdinaryWindow_ = false;
};

} // namespace pallex
