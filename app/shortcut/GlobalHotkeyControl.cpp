// SPDX-License-Identifier: MIT
#include "app/shortcut/GlobalHotkeyControl.h"

#include "app/platform/EventTap.h"
#include "app/shortcut/GlobalHotkeyManager.h"
#include "app/shortcut/ShortcutSettings.h"
#include "app/support/Log.h"

#include <mutex>

namespace pallex {

GlobalHotkeyControl::GlobalHotkeyControl(
    GlobalHotkeyManager &manager, EventTap &tap, ShortcutSettings &settings)
    : manager_(manager)
    , tap_(tap)
    , settings_(&settings)
{
    // Replaces any tap the shared manager had, stopping it and resetting the held and running
    // state.
    manager_.setEventTap(&tap_);
    // The stored shortcut learns from the tap whether right Alt acts as AltGr.
    settings.setRightAltAltGr(tap_.isRightAltAltGr());
}

GlobalHotkeyControl::~GlobalHotkeyControl()
{
    // The shared manager outlives the tap it was given.
    manager_.stop();
    // Detaching also clears the tap's unexpected-stop callback, so the tap no longer calls into
    // the manager.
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
    // Both callbacks are set before the tap starts, so the first press finds them.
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

void GlobalHotkeyControl::releaseHeld()
{
    {
        // Under the manager's lock because the tap's handler reads the held flag under it; no
        // release is reported, so the next press is reported as a new one.
        std::lock_guard guard(manager_.lock());
        manager_.setHotkeyHeld(false);
    }
    Log::debug("[Pallex] GlobalHotkeyManager: held state reset");
}

void GlobalHotkeyControl::startCapture()
{
    // settings_ becomes null once the settings object is destroyed; capture then does nothing and
    // the display text is empty.
    if (settings_)
        settings_->startCapture();
}

void GlobalHotkeyControl::stopCapture()
{
    if (settings_)
        settings_->stopCapture();
}

QString GlobalHotkeyControl::displayString() const
{
    return settings_ ? settings_->displayString() : QString();
}

} // namespace pallex
