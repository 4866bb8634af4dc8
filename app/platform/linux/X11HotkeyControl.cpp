// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11HotkeyControl.h"

#include "app/AppState.h"
#include "app/GlobalHotkeyManager.h"
#include "app/platform/linux/X11EventTap.h"

namespace pallex {

// The tap is handed to the shared manager before anything starts. Because the tap is not running
// yet, AltGr detection here uses a temporary connection.
X11HotkeyControl::X11HotkeyControl(AppState &appState)
    : appState_(&appState)
    , tap_(std::make_unique<X11EventTap>())
{
    GlobalHotkeyManager::shared().setEventTap(tap_.get());
    appState.setRightAltAltGr(tap_->isRightAltAltGr());
}

// The manager is stopped and detached before tap_ is destroyed after this body runs, so it never
// holds a pointer to a deleted tap.
X11HotkeyControl::~X11HotkeyControl()
{
    GlobalHotkeyManager &manager = GlobalHotkeyManager::shared();
    manager.stop();
    manager.setEventTap(nullptr);
}

bool X11HotkeyControl::isTrusted() const
{
    return tap_->isTrusted();
}

void X11HotkeyControl::configure(
    std::uint16_t keyCode, std::uint64_t modifiers, bool isModifierOnly, std::uint64_t deviceFlags)
{
    GlobalHotkeyManager::shared().configure(keyCode, modifiers, isModifierOnly, deviceFlags);
}

// Both callbacks are installed before start, so the first hotkey event already reaches them.
void X11HotkeyControl::start(std::function<void()> onDown, std::function<void()> onUp)
{
    GlobalHotkeyManager &manager = GlobalHotkeyManager::shared();
    manager.onHotkeyDown = std::move(onDown);
    manager.onHotkeyUp = std::move(onUp);
    manager.start();
}

void X11HotkeyControl::stop()
{
    GlobalHotkeyManager::shared().stop();
}

void X11HotkeyControl::startCapture()
{
    if (appState_)
        appState_->startCapture();
}

void X11HotkeyControl::stopCapture()
{
    if (appState_)
        appState_->stopCapture();
}

// Without app state there is no shortcut to show, so the result is an empty string.
QString X11HotkeyControl::displayString() const
{
    return appState_ ? appState_->hotkeyDisplayString() : QString();
}

} // namespace pallex
