// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeystrokePoster.h"
#include "app/platform/Pasteboard.h"
#include "app/platform/Workspace.h"

#include <memory>

namespace pallex {

// The clipboard, the keys and the focused window of a Wayland session, chosen at run
// time from what the compositor offers on a connection of Pallex's own; the choice is
// logged once. Where no key can reach the focused window, a paste leaves the text on
// the clipboard and a desktop notification says so and what would help.
struct WaylandSession {
    // Whether this process runs in a Wayland session (WAYLAND_DISPLAY is set).
    static bool isWaylandSession();
    static WaylandSession open();

    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<KeystrokePoster> keystrokes;
    std::unique_ptr<Workspace> workspace;
};

} // namespace pallex
