// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/ShortcutRoute.h"

namespace pallex {

// The shortcut as the desktop's own key bindings report it: a binding runs
// `pallex --press` when the key goes down and `pallex --release` when it comes up
// (sway, Hyprland), or `pallex --toggle` at each press where the desktop sees no
// release (GNOME's custom shortcuts). The commands reach the running instance over its
// socket and come in here as press(), release() and toggle().
//
// The route reports releases; a toggle is passed on as toggled(), which the owner
// treats as a press of a route without releases.
class CommandShortcutRoute : public ShortcutRoute {
    Q_OBJECT
public:
    using ShortcutRoute::ShortcutRoute;

    QString name() const override { return QStringLiteral("desktop key binding"); }
    bool reportsRelease() const override { return true; }
    // Always works: it only waits for commands.
    bool start(const KeyChord &shortcut) override;
    void stop() override { isRunning_ = false; }
    bool isRunning() const override { return isRunning_; }

    // The commands; ignored while the route is stopped.
    void press();
    void release();
    void toggle();

signals:
    void toggled();

private:
    bool isRunning_ = false;
};

} // namespace pallex
