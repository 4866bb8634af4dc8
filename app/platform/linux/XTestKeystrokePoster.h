// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeystrokePoster.h"

#include <memory>
#include <vector>

namespace pallex {

class X11Connection;

// Posts keys through the XTEST extension, on a connection of its own.
//
// The key is the one that types the key code's character in the current layout (the
// V key of the paste sits elsewhere on Dvorak). The flags map to the left modifier
// keys (Command and Control to Control, Option to Alt); while the key is down, exactly
// those modifiers are: modifier keys the user still holds are released first and are
// not pressed again (pressing them again could leave one stuck down if the user lets
// go meanwhile).
class XTestKeystrokePoster : public KeystrokePoster {
public:
    XTestKeystrokePoster();
    ~XTestKeystrokePoster() override;

    bool postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags) override;

private:
    bool connect();
    unsigned keycodeFor(std::uint16_t keyCode) const;

    std::unique_ptr<X11Connection> connection_;
    std::vector<unsigned> pressedModifiers_; // pressed by the last key-down, released by the key-up
};

} // namespace pallex
