// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <cstdint>

namespace pallex {

// Synthetic keyboard input, posted as if it came from the hardware. Key codes and flags
// are the application's own (the V key is 9, Command is 0x100000); the platform layer
// maps them to its keys and modifiers (Command becomes Control on Linux).
class KeystrokePoster {
public:
    virtual ~KeystrokePoster() = default;

    // Posts one key-down or key-up event whose modifier flags are exactly `flags`,
    // whatever modifier keys are physically down. Returns false when the event could
    // not be created (nothing was posted).
    virtual bool postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags) = 0;
    // False where no key posted here can reach the focused window (a Wayland compositor
    // that offers no protocol for synthetic keys): a paste cannot happen there.
    virtual bool canReachFocusedWindow() { return true; }

    // Types the text as key events, any Unicode character included, whatever the
    // keyboard layout; never touches the clipboard. False when it could not be typed.
    virtual bool typeText(const QString &text) = 0;
};

} // namespace pallex
