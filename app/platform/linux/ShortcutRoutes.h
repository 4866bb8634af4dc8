// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/ShortcutRoute.h"

#include <memory>

namespace pallex {

class PreferenceStore;

// The ways a Wayland session can hand over the shortcut, built for the hotkey manager to
// choose from. Each returns nullptr where its route cannot work in this session.
struct ShortcutRoutes {
    // The desktop portal's global shortcuts, when a portal is on the session bus. Whether
    // it offers global shortcuts is known only later: the route then stops with
    // stoppedUnexpectedly().
    static std::unique_ptr<ShortcutRoute> portal();
    // The keyboard devices, when the user switched the reading on in the settings and a
    // keyboard can be read (the user is in the `input` group).
    static std::unique_ptr<ShortcutRoute> keyboardDevices(const PreferenceStore &preferences);
    // Whether this user can read a keyboard device at all.
    static bool canReadKeyboardDevices();
};

} // namespace pallex
