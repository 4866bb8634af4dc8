// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/EventTap.h"
#include "app/shortcut/Shortcut.h"

#include <QObject>
#include <QTimer>

#include <chrono>

#include <cstdint>
#include <functional>
#include <mutex>

namespace pallex {

// Recognises the global shortcut on the events of an EventTap, swallows the events
// that make it up and reports its press and release; records a new shortcut while the
// capture mode is on. One shared instance, created on first use; all operations run
// on the main thread.
//
// Reports never run inside the tap's handler: they are queued to the main loop and
// dropped if the manager is gone by then.
class GlobalHotkeyManager : public QObject {
    Q_OBJECT
public:
    // The single instance; creating it prints "[Pallex] GlobalHotkeyManager initialized".
    static GlobalHotkeyManager &shared();

    // A separate manager (tests); the application uses shared().
    explicit GlobalHotkeyManager(QObject *parent = nullptr);
    ~GlobalHotkeyManager() override;

    GlobalHotkeyManager(const GlobalHotkeyManager &) = delete;
    GlobalHotkeyManager &operator=(const GlobalHotkeyManager &) = delete;

    // The event layer the manager runs on; not owned. Replacing it stops the previous
    // one. Without one, start() behaves as without permission.
    void setEventTap(EventTap *tap);

    // Stores a new shortcut (modifiers reduced to the four modifier bits, device flags
    // to the eight device bits) and restarts the tap if it runs, or if it was meant to
    // run and could not start (the previous shortcut had no key on this keyboard, or
    // another application held it).
    void configure(
        std::uint16_t keyCode, std::uint64_t modifiers, bool isModifierOnly, std::uint64_t deviceFlags);
    // Starts the tap, if the session permits it and it is not running.
    void start();
    // Stops the tap; clears the held state. The next configure() leaves it stopped.
    void stop();
    bool isRunning() const;

    // Capture of a new shortcut: every event goes to the capture handler until a
    // result, Escape, endCaptureMode(), or the capture timeout without a key (which
    // ends it as Escape does). A key that types a character is refused without Ctrl,
    // Alt or Super: grabbed for the whole desktop, it could no longer be typed.
    void beginCaptureMode();
    void endCaptureMode();
    static constexpr std::chrono::milliseconds defaultCaptureTimeout { 15000 };
    void setCaptureTimeout(std::chrono::milliseconds timeout) { captureTimer_.setInterval(timeout); }

    // Decides on one event of the tap (the tap's handler).
    TapAnswer handleEvent(const TapEvent &event);

    // Guards every field of the manager except its callbacks.
    std::mutex &lock() { return lock_; }
    // The shortcut is held: a press was reported and its release not yet. Read and
    // write it only while holding lock().
    bool isHotkeyHeld() const { return isHotkeyHeld_; }
    void setHotkeyHeld(bool held) { isHotkeyHeld_ = held; }
    // Under lock().
    bool isCaptureMode() const { return isCaptureMode_; }
    Shortcut shortcut() const;

    // Set by the owner without the lock; called on the main thread after the report.
    std::function<void()> onHotkeyDown;
    std::function<void()> onHotkeyUp;
    // (modifiers, device flags, key code): a key result has device flags 0, a
    // modifier-only result key code 0.
    std::function<void(std::uint64_t, std::uint64_t, std::uint16_t)> onHotkeyCaptured;
    // Escape or the timeout ended the capture without a result.
    std::function<void()> onCaptureCancelled;
    // A key was refused (it types a character); the capture goes on. The key's code.
    std::function<void(std::uint16_t)> onCaptureRefused;

private:
    TapAnswer handleModifierOnly(
        const TapEvent &event, std::uint64_t modifiers, std::uint64_t deviceFlags, bool held);
    TapAnswer handleKey(const TapEvent &event, std::uint16_t keyCode, std::uint64_t modifiers, bool held);
    TapAnswer handleCapture(const TapEvent &event);
    void finishCapture();
    void report(std::function<void()> GlobalHotkeyManager::*callback);
    // Queues the capture's result like report(), with the shortcut it recorded.
    void reportCaptured(std::uint64_t modifiers, std::uint64_t deviceFlags, std::uint16_t keyCode);
    void tapStoppedUnexpectedly();
    void captureTimedOut();

    std::mutex lock_;
    bool isHotkeyHeld_ = false;
    std::uint16_t hotkeyCode_ = Shortcut::spaceKeyCode;
    std::uint64_t hotkeyModifiers_ = Shortcut::altBit;
    bool isModifierOnlyHotkey_ = false;
    std::uint64_t deviceFlags_ = 0;
    bool isCaptureMode_ = false;
    std::uint64_t pendingCaptureModifiers_ = 0;
    std::uint64_t pendingCaptureDeviceFlags_ = 0;
    EventTap *eventTap_ = nullptr; // running while isTapRunning_
    bool isTapRunning_ = false;
    // start() was called on a trusted session and stop() not since, whether the tap
    // started or not.
    bool isStartWanted_ = false;
    QTimer captureTimer_; // restarted by every key of a capture
};

} // namespace pallex
