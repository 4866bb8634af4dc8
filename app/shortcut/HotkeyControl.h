// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

namespace pallex {

// What the shell and the views need of the global shortcut: the permission to observe
// it, its configuration and reports, the capture of a new one, and its display text.
class HotkeyControl {
public:
    virtual ~HotkeyControl() = default;

    // Whether this session lets the application observe and swallow the shortcut.
    virtual bool isTrusted() const = 0;
    // Whether the session offers a setup that gives the shortcut the access it lacks;
    // without one there is nothing to wait for (EventTap::hasAccessSetup).
    virtual bool hasAccessSetup() const = 0;
    virtual void openAccessSetup() = 0;
    virtual void configure(
        std::uint16_t keyCode, std::uint64_t modifiers, bool isModifierOnly, std::uint64_t deviceFlags)
        = 0;
    // Starts watching; the callbacks run on the main thread at each press and release.
    virtual void start(std::function<void()> onDown, std::function<void()> onUp) = 0;
    virtual void stop() = 0;
    // The shortcut is being watched: started, and its keys could be taken.
    virtual bool isRunning() const = 0;
    // Forgets a press whose release has not come (a dictation ended by other means), so
    // the next press starts afresh.
    virtual void releaseHeld() = 0;
    // Shortcut capture: the next shortcut the user presses becomes the new one.
    virtual void startCapture() = 0;
    virtual void stopCapture() = 0;
    // The shortcut as the views show it ("Right Alt", "Ctrl Space").
    virtual QString displayString() const = 0;
};

} // namespace pallex
