// SPDX-License-Identifier: MIT
#pragma once

#include "app/shortcut/KeyBindings.h"

#include <QString>
#include <chrono>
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

    // Where the press and the release come from, as the log and the views name it; empty
    // for the keyboard watched directly (X11).
    virtual QString routeName() const { return {}; }
    // The dictation that runs was started by a press that has no release: it runs until
    // the next press.
    virtual bool isDictationToggled() const { return false; }
    // The longest a dictation runs without its release; zero for no limit.
    virtual std::chrono::seconds recordingLimit() const { return std::chrono::seconds::zero(); }
    // The lines for the desktop's own key bindings that send the shortcut to this
    // application; empty where it watches the keyboard itself.
    virtual KeyBindings keyBindings() const { return {}; }

    // Shows the settings window (set by the shell); a setup that consists of lines for
    // the user's configuration shows them there.
    std::function<void()> showSettings;
    // Called when hasAccessSetup() or isTrusted() changed by itself (set by the shell).
    std::function<void()> onAccessChanged;
    // Called when displayString() or routeName() changed by itself: another route took
    // over, or the desktop assigned another trigger (set by the shell).
    std::function<void()> onDisplayChanged;
};

} // namespace pallex
