// SPDX-License-Identifier: MIT
#include "app/shortcut/GlobalHotkeyControl.h"

#include "app/dictation/AppState.h"
#include "app/platform/EventTap.h"
#include "app/shortcut/GlobalHotkeyManager.h"

namespace pallex {

GlobalHotkeyControl::GlobalHotkeyControl(GlobalHotkeyManager &manager, EventTap &tap, AppState &appState)
    : manager_(manager)
    , tap_(tap)
    , appState_(&appState)
{
    manager_.setEventTap(&tap_);
    appState.setRightAltAltGr(tap_.isRightAltAltGr());
}

GlobalHotkeyControl::~GlobalHotkeyControl()
{
    // The shared manager outlives the tap it was given.
    manager_.stop();
    manager_.setEventTap(nullptr);
}

bool GlobalHotkeyControl::isTrusted() const
{
    return tap_.isTrusted();
}

bool GlobalHotkeyControl::hasAccessSetup() const
{
    return tap_.hasAccessSetup();
}

void GlobalHotkeyControl::openAccessSetup()
{
    tap_.openAccessSetup();
}

void GlobalHotkeyControl::configure(
    std::uint16_t keyCode, std::uint64_t modifiers, bool isModifierOnly, std::uint64_t deviceFlags)
{
    manager_.configure(keyCode, modifiers, isModifierOnly, deviceFlags);
}

void GlobalHotkeyControl::start(std::function<void()> onDown, std::function<void()> onUp)
{
    manager_.onHotkeyDown = std::move(onDown);
    manager_.onHotkeyUp = std::move(onUp);
    manager_.start();
}

void GlobalHotkeyControl::stop()
{
    manager_.stop();
}

bool GlobalHotkeyControl::isRunning() const
{
    return manager_.isRunning();
}

void GlobalHotkeyControl::startCapture()
{
    if (appState_)
        appState_->startCapture();
}

void GlobalHotkeyControl::stopCapture()
{
    if (appState_)
        appState_->stopCapture();
}

QString GlobalHotkeyControl::displayString() const
{
    return appState_ ? appState_->hotkeyDisplayString() : QString();
}

} // namespace pallex
