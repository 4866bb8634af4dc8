// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/EventTap.h"

#include <QObject>

#include <array>
#include <memory>
#include <set>
#include <vector>

class QSocketNotifier;
union _XEvent;

namespace pallex {

class X11Connection;

// The event tap of an X11 session, on a connection of its own.
//
// It observes every key through XInput2 raw events (which also see keys grabbed by
// others) and swallows through grabs: the shortcut's keys are grabbed on the root
// window with every lock-key variant, so the focused window never sees them, and the
// whole keyboard is grabbed during a capture. While a shortcut key's grab is active,
// the keyboard is frozen after each event: a key that is not part of the shortcut (a
// letter typed while the shortcut is held) is replayed to the focused window.
//
// Keys this process posts itself (a paste, typed text) are not the user's: the handler
// never sees them and a grab they activate lets them through (X11PostedKeys).
//
// Losing the display stops the tap with one log line; the process keeps running.
class X11EventTap : public QObject, public EventTap {
    Q_OBJECT
public:
    explicit X11EventTap(QObject *parent = nullptr);
    ~X11EventTap() override;

    bool isTrusted() override;
    bool hasAccessSetup() override { return false; }
    void openAccessSetup() override { }
    bool start(const KeyChord &shortcut, Handler handler) override;
    void stop() override;
    bool isRunning() const override;
    void setCaptureMode(bool capturing) override;
    bool isRightAltAltGr() override;

private:
    bool grabShortcut(const KeyChord &shortcut);
    void readEvents();
    void readQueuedEvents();
    void dispatch(_XEvent &event);
    // Returns whether the key event is one this process posted.
    bool handleKey(unsigned keycode, bool isPress, unsigned long time, bool isRepeat);
    void handleGrabbedKey(const _XEvent &event, bool isOwn);
    std::uint64_t currentFlags() const;
    void releaseCaptureGrabWhenIdle();
    void displayLost();

    std::unique_ptr<X11Connection> connection_;
    QSocketNotifier *notifier_ = nullptr;
    QMetaObject::Connection aboutToBlock_;
    Handler handler_;
    int xiOpcode_ = 0;
    struct RecentKey {
        unsigned keycode = 0;
        bool isPress = false;
        unsigned long time = 0;
        bool isOwn = false;
    };
    std::array<RecentKey, 8> recentKeys_ {};
    std::size_t nextRecentKey_ = 0;
    std::set<unsigned> pressed_; // X keycodes down
    std::set<unsigned> grabbedKeycodes_;
    bool isCaptureGrabbed_ = false;
    bool isCaptureWanted_ = false;
    bool hasLoggedNoDisplay_ = false;
};

} // namespace pallex
