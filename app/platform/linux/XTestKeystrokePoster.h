// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeystrokePoster.h"

#include <QTimer>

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
//
// Typed text does not depend on the layout: a character that a key of the active
// layout gives without a modifier is typed with that key; every other one's keysym is
// put on a spare keycode (one the keyboard map leaves empty) and that keycode is
// pressed. The spare keycodes keep their keysyms for three seconds after the last
// typing, so that the receiving window reads the map they were typed with, and are
// then emptied again; a spare keycode gets another keysym within one text only after a
// pause.
class XTestKeystrokePoster : public KeystrokePoster {
public:
    XTestKeystrokePoster();
    ~XTestKeystrokePoster() override;

    bool postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags) override;
    bool typeText(const QString &text) override;

    // The keysym that types the character; 0 for a control character (other than line
    // feed and tab), which is not typed.
    static unsigned long keysymForCharacter(char32_t character);

private:
    struct Remapped {
        unsigned keycode;
        unsigned long keysym;
    };

    bool connect();
    unsigned keycodeFor(std::uint16_t keyCode) const;
    // Releases the modifier keys that are down, except `keep`, as far as they are held
    // through this server's XTEST device.
    void releaseHeldModifiers(const std::vector<unsigned> &keep);
    std::vector<unsigned> spareKeycodes();
    void remap(unsigned keycode, unsigned long keysym);
    void restoreKeyboardMap();

    std::unique_ptr<X11Connection> connection_;
    std::vector<unsigned> pressedModifiers_; // pressed by the last key-down, released by the key-up
    std::vector<Remapped> remapped_; // spare keycodes that hold a keysym of ours
    QTimer restoreTimer_;
};

} // namespace pallex
