// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/ShortcutRoute.h"
#include "app/platform/linux/EvdevEventTap.h"
#include "app/shortcut/GlobalHotkeyManager.h"

#include <memory>

namespace pallex {

// The shortcut read from the keyboard devices (EvdevEventTap): any shortcut, a modifier
// held alone included, with press and release, recognised as on X11 by a hotkey manager
// of its own. Only when the user allowed it (PreferenceKeys::readKeyboardDevices) and may
// read the devices (the `input` group). It observes only: the keys also reach the
// focused application.
class EvdevShortcutRoute : public ShortcutRoute {
    Q_OBJECT
public:
    explicit EvdevShortcutRoute(std::unique_ptr<EvdevEventTap> tap = nullptr, QObject *parent = nullptr);
    ~EvdevShortcutRoute() override;

    QString name() const override;
    bool reportsRelease() const override { return true; }
    // False when no keyboard can be read (the reason was logged).
    bool start(const KeyChord &shortcut) override;
    void stop() override;
    bool isRunning() const override;

    EvdevEventTap &tap() { return *tap_; }

private:
    std::unique_ptr<EvdevEventTap> tap_;
    GlobalHotkeyManager manager_;
};

} // namespace pallex
