// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/EventTap.h"
#include "app/platform/ShortcutRoute.h"

#include <memory>

namespace pallex {

class PreferenceStore;

// The session's side of the ways a Wayland session can hand over the shortcut: the portal's
// route, and the tap that a KeyboardDeviceShortcutRoute reads. The shell makes the routes
// the hotkey control chooses from. Each returns nullptr where it cannot work in this
// session.
struct ShortcutRoutes {
    // The desktop portal's global shortcuts, when a portal is on the session bus. Whether
    // it offers global shortcuts is known only later: the route then stops with
    // stoppedUnexpectedly().
    static std::unique_ptr<ShortcutRoute> portal();
    // The tap on the keyboard devices (for a KeyboardDeviceShortcutRoute), when the user
    // switched the reading on in the settings and a keyboard can be read (the user is in
    // the `input` group).
    static std::unique_ptr<EventTap> keyboardDeviceTap(const PreferenceStore &preferences);
    // Whether this user can read a keyboard device at all.
    static bool canReadKeyboardDevices();
};

} // namespace pallex
