// SPDX-License-Identifier: MIT
#include "app/shortcut/KeyboardDeviceShortcutRoute.h"

#include "app/support/Log.h"

namespace pallex {

KeyboardDeviceShortcutRoute::KeyboardDeviceShortcutRoute(std::unique_ptr<EventTap> tap, QObject *parent)
    : ShortcutRoute(parent)
    , tap_(std::move(tap))
{
    manager_.onHotkeyDown = [this] { emit pressed(); };
    manager_.onHotkeyUp = [this] { emit released(); };
}

KeyboardDeviceShortcutRoute::~KeyboardDeviceShortcutRoute()
{
    manager_.setEventTap(nullptr);
}

QString KeyboardDeviceShortcutRoute::name() const
{
    return QStringLiteral("keyboard devices");
}

bool KeyboardDeviceShortcutRoute::start(const KeyChord &shortcut)
{
    stop();
    manager_.setEventTap(tap_.get());
    // The manager's own handling of a lost tap, then the route's: queued, so that the
    // release of a shortcut held on a device that went away is reported first.
    auto managerHandler = tap_->onStoppedUnexpectedly;
    tap_->onStoppedUnexpectedly = [this, managerHandler] {
        if (managerHandler) {
            managerHandler();
        }
        QMetaObject::invokeMethod(this, &ShortcutRoute::stoppedUnexpectedly, Qt::QueuedConnection);
    };
    manager_.configure(shortcut.keyCode, shortcut.modifiers, shortcut.isModifierOnly, shortcut.deviceFlags);
    if (!tap_->isTrusted()) {
        Log::system("[Pallex] No keyboard under /dev/input can be read (is the user in the input group?)");
        manager_.setEventTap(nullptr);
        return false;
    }
    manager_.start();
    if (!manager_.isRunning()) {
        manager_.setEventTap(nullptr);
        return false;
    }
    Log::system("[Pallex] The shortcut %s is read from the keyboard devices", shortcut.displayText());
    return true;
}

void KeyboardDeviceShortcutRoute::stop()
{
    manager_.stop();
    manager_.setEventTap(nullptr);
    tap_->stop(); // also the keyboards opened to see whether they can be read
}

bool KeyboardDeviceShortcutRoute::isRunning() const
{
    return manager_.isRunning();
}

} // namespace pallex
