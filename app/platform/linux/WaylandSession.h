// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeystrokePoster.h"
#include "app/platform/Pasteboard.h"
#include "app/platform/Workspace.h"

#include <QByteArray>

#include <functional>
#include <memory>

namespace pallex {

// The clipboard, the keys and the focused window of a Wayland session, chosen at run
// time from what the compositor offers on a connection of Pallex's own; the choice is
// logged once. Where the compositor takes no synthetic keys (GNOME), the keys go through
// the desktop portal's remote desktop, after the user's consent. Where the compositor
// has no data-control protocol (GNOME), the clipboard is XWayland's CLIPBOARD selection,
// which the compositor shares with Wayland windows; where there is no XWayland either,
// the clipboard Pallex writes does not reach other windows, and a paste types the text.
// Where no key can reach the focused window, a paste leaves the text on the clipboard
// and a desktop notification says so and what would help.
struct WaylandSession {
    // Whether this process runs in a Wayland session (WAYLAND_DISPLAY is set).
    static bool isWaylandSession();
    // The Qt platform for Pallex's own windows, before the application object exists:
    // in a Wayland session where XWayland runs, "xcb", because an X11 window can refuse
    // the keyboard focus (the overlay must never take it from the application that gets
    // the text) and stands where Pallex puts it (the popover beside the tray), which
    // a Wayland client cannot ask for. Empty for Qt's own choice: not a Wayland session,
    // no XWayland, or the user chose a platform (QT_QPA_PLATFORM).
    static QByteArray windowPlatform(const std::function<QByteArray(const char *)> &environment);
    // Sets QT_QPA_PLATFORM to windowPlatform() of this process's environment, if any.
    static void chooseWindowPlatform();
    static WaylandSession open();

    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<KeystrokePoster> keystrokes;
    std::unique_ptr<Workspace> workspace;
};

} // namespace pallex
