// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeyChord.h"

#include <QObject>
#include <QString>

namespace pallex {

// A way the desktop hands the shortcut's press and release to the application where the
// application cannot watch the keyboard itself (a Wayland session): the desktop portal's
// global shortcuts, the compositor's own key bindings running `pallex --press`, or the
// keyboard devices read directly when the user allowed it.
//
// A route emits pressed() and released() on the main thread. A route that cannot tell
// a release (reportsRelease() false) emits only pressed(); the dictation then runs in
// toggle mode: one press starts it, the next ends it.
class ShortcutRoute : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ShortcutRoute() override = default;

    // The route's name as the popover and the log show it ("desktop shortcut portal").
    virtual QString name() const = 0;
    // Whether a release comes after each press (hold to talk) or not (toggle).
    virtual bool reportsRelease() const = 0;
    // Starts delivering events for the shortcut; false when the route cannot work in
    // this session (the reason was logged).
    virtual bool start(const KeyChord &shortcut) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // The trigger the desktop actually assigned, as the views show it, where the desktop
    // decides it ("Ctrl+Alt+D"); empty where the route uses the shortcut as given.
    virtual QString assignedTrigger() const { return {}; }
    // Whether the desktop has a configuration of its own where the user changes the
    // assigned trigger, and opening it ("change" in the views).
    virtual bool canConfigureTrigger() const { return false; }
    virtual void configureTrigger() { }

signals:
    void pressed();
    void released();
    // The route stopped by itself (the portal or a device went away).
    void stoppedUnexpectedly();
    // assignedTrigger() changed (the desktop bound the shortcut, or the user changed it).
    void assignedTriggerChanged();
};

} // namespace pallex
