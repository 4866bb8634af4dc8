// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <cstdint>

namespace pallex {

// The names desktops' key configurations give the application's key codes (KeyChord):
// the X keysym names that sway, Hyprland and the portals use ("Alt_R", "k", "F13").
// The platform's backend defines it (linux/DesktopKeyNames.cpp); it only looks names up,
// so tests use it as it is.
struct DesktopKeyNames {
    // The name of a key code's keysym; empty for a code without one.
    static QString keysymName(std::uint16_t keyCode);
};

} // namespace pallex
