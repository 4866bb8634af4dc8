// SPDX-License-Identifier: MIT
#pragma once

#include "app/shortcut/HotkeyControl.h"

#include <QPointer>

namespace pallex {

class EventTap;
class GlobalHotkeyManager;
class ShortcutSettings;

// The shortcut as the shell uses it: the shared hotkey manager on the session's event
// tap, with capture and display text from the stored shortcut.
class GlobalHotkeyControl : public HotkeyControl {
public:
    // Runs the manager on the tap until this control goes; the tap must outlive it.
    GlobalHotkeyControl(GlobalHotkeyManager &manager, EventTap &tap, ShortcutSettings &settings);
    ~GlobalHotkeyControl() override;
    GlobalHotkeyControl(const GlobalHotkeyControl &) = delete;
    GlobalHotkeyControl &operator=(const GlobalHotkeyControl &) = delete;

    bool isTrusted() const override;
    bool hasAccessSetup() const override;
    void openAccessSetup() override;
    void configure(std::uint16_t keyCode, std::uint64_t modifiers, bool isModifierOnly,
        std::uint64_t deviceFlags) override;
    void start(std::function<void()> onDown, std::function<void()> onUp) override;
    void stop() override;
    bool isRunning() const override;
    void releaseHeld() override;
    void startCapture() override;
    void stopCapture() override;
    QString displayString() const override;

private:
    GlobalHotkeyManager &manager_;
    EventTap &tap_;
    QPointer<ShortcutSettings> settings_;
};

} // namespace pallex
