// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/EventTap.h"
#include "app/platform/ShortcutRoute.h"
#include "app/shortcut/GlobalHotkeyManager.h"

#include <memory>

namespace pallex {

// The shortcut read from the keyboard devices (the platform's tap on them, EvdevEventTap
// on Linux): any shortcut, a modifier held alone included, with press and release,
// recognised as on X11 by a hotkey manager of its own. Only when the user allowed it
// (PreferenceKeys::readKeyboardDevices) and may read the devices (the `input` group). It
// observes only: the keys also reach the focused application.
class KeyboardDeviceShortcutRoute : public ShortcutRoute {
    Q_OBJECT
public:
    explicit KeyboardDeviceShortcutRoute(std::unique_ptr<EventTap> tap, QObject *parent = nullptr);
    ~KeyboardDeviceShortcutRoute() override;

    QString name() const override;
    bool reportsRelease() const override { return true; }
    // False when no keyboard can be read (the reason was logged).
    bool start(const KeyChord &shortcut) override;
    void stop() override;
    bool isRunning() const override;

private:
    std::unique_ptr<EventTap> tap_;
    GlobalHotkeyManager manager_;
};

} // namespace pallex
