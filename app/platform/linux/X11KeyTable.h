// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>

namespace pallex {

// Maps X keysyms to the application's key codes and modifier bits.
//
// A key is named by the keysym of its first level in the first group, so a letter
// shortcut follows the layout (on Dvorak, the key that types "k" is K). Keys with no
// code of their own get 0x1000 plus their X keycode, outside the named codes.
class X11KeyTable {
public:
    // A modifier key: its modifier bit, its left/right device bit and its own code.
    struct Modifier {
        std::uint64_t modifierBit;
        std::uint64_t deviceBit;
        std::uint16_t keyCode;
    };

    static constexpr std::uint16_t unnamedKeyBase = 0x1000;

    // The code of a keysym; absent for a keysym without one.
    static std::optional<std::uint16_t> keyCodeForKeysym(unsigned long keysym);
    // The keysym of a code; 0 when none.
    static unsigned long keysymForKeyCode(std::uint16_t keyCode);
    // Alt_L and Alt_R count as Alt (Option), ISO_Level3_Shift as the right Alt, Super
    // and Meta as Super (Command); Caps Lock carries only the Caps Lock bit.
    static std::optional<Modifier> modifierForKeysym(unsigned long keysym);
    // The keysym that types one character (Return for a line break, Tab, BackSpace); 0
    // for another control character or one no keysym names.
    static std::uint32_t keysymForCharacter(char32_t character);
};

} // namespace pallex
