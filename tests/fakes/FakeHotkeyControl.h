// SPDX-License-Identifier: MIT
#pragma once

#include "app/dictation/AppState.h"
#include "app/shortcut/HotkeyControl.h"

#include <QPointer>

namespace pallex::test {

// A shortcut the test presses by calling the stored callbacks; capture toggles the
// state's flag as the real manager does.
class FakeHotkeyControl : public HotkeyControl {
public:
    // The state may be null, and capture then changes nothing until setState() supplies one.
    explicit FakeHotkeyControl(AppState *state = nullptr)
        : state_(state)
    {
    }
    void setState(AppState *state) { state_ = state; }

    bool isTrusted() const override { return trusted; }
    bool hasAccessSetup() const override { return accessSetup; }
    void openAccessSetup() override { ++accessSetupOpened; }
    // Only the first three arguments are recorded; the fourth is ignored.
    void configure(std::uint16_t keyCode, std::uint64_t modifiers, bool modifierOnly, std::uint64_t) override
    {
        ++configureCalls;
        configuredKeyCode = keyCode;
        configuredModifiers = modifiers;
        configuredModifierOnly = modifierOnly;
    }
    // Stores the callbacks even when startFails is set, so a test can call onDown and onUp either
    // way.
    void start(std::function<void()> down, std::function<void()> up) override
    {
        ++startCalls;
        onDown = std::move(down);
        onUp = std::move(up);
    }
    void stop() override { ++stopCalls; }
    // Running means more starts than stops and no scripted failure: start, stop, start gives 2 >
    // 1, so it is running; start, stop gives 1 > 1, so it is not.
    bool isRunning() const override { return startCalls > stopCalls && !startFails; }
    void releaseHeld() override { ++releaseHeldCalls; }
    // Capture only flips the state's flag; nothing is configured or started.
    void startCapture() override
    {
        if (state_)
            state_->setCapturingHotkey(true);
    }
    void stopCapture() override
    {
        if (state_)
            state_->setCapturingHotkey(false);
    }
    QString displayString() const override { return display; }

    bool trusted = true;
    bool accessSetup = false;
    int accessSetupOpened = 0;
    // Changes only what isRunning() reports; start() still counts the call and keeps the
    // callbacks.
    bool startFails = false; // the shortcut's keys cannot be taken
    QString display = QStringLiteral("Right Alt");
    int configureCalls = 0;
    int startCalls = 0;
    int stopCalls = 0;
    int releaseHeldCalls = 0;
    std::uint16_t configuredKeyCode = 0;
    std::uint64_t configuredModifiers = 0;
    bool configuredModifierOnly = false;
    std::function<void()> onDown;
    std::function<void()> onUp;

private:
    // A QPointer, so once the AppState is destroyed it reads as null and capture calls do nothing.
    QPointer<AppState> state_;
};

} // namespace pallex::test
