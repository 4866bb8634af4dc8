// SPDX-License-Identifier: MIT
#include "app/platform/linux/ShortcutRoutes.h"

#include "app/platform/linux/EvdevEventTap.h"
#include "app/platform/linux/PortalShortcutRoute.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"

#include <QDBusConnectionInterface>

#include <unistd.h>

namespace pallex {

std::unique_ptr<ShortcutRoute> ShortcutRoutes::portal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus there is no daemon to ask, and no route.
    QDBusConnectionInterface *daemon = bus.isConnected() ? bus.interface() : nullptr;
    const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    // The portal counts when it is running now or when D-Bus can start it on demand; each value()
    // blocks for the bus's reply.
    if (daemon == nullptr
        || !(daemon->isServiceRegistered(service).value()
            || daemon->activatableServiceNames().value().contains(service))) {
        return nullptr;
    }
    return std::make_unique<PortalShortcutRoute>(bus);
}

std::unique_ptr<EventTap> ShortcutRoutes::keyboardDeviceTap(const PreferenceStore &preferences)
{
    // The preference is checked first, so devices are opened only when the reading is switched on.
    if (!preferences.boolean(PreferenceKeys::readKeyboardDevices) || !canReadKeyboardDevices()) {
        return nullptr;
    }
    return std::make_unique<EvdevEventTap>();
}

bool ShortcutRoutes::canReadKeyboardDevices()
{
    // Every readable keyboard is opened only to test access, and each descriptor is closed again
    // at once.
    const std::vector<EvdevEventTap::Source> keyboards = EvdevEventTap::openKeyboards();
    for (const auto &keyboard : keyboards) {
        ::close(keyboard.fd);
    }
    return !keyboards.empty();
}

} // namespace pallex
