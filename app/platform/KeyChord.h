// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <cstdint>

namespace pallex {

// Keys as the event layer reports them: a key code with the modifier and device bits
// every event carries in its flags, and a chord of them (a key with an exact set of
// modifiers, or a modifier key held alone, optionally only its left or its right key).
//
// Key codes are the application's own virtual key codes (49 is Space, 105 is F13); each
// backend maps its platform's keys to them.
struct KeyChord {
    static constexpr std::uint64_t shiftBit = 0x20000;
    static constexpr std::uint64_t controlBit = 0x40000;
    static constexpr std::uint64_t altBit = 0x80000; // Alt
    static constexpr std::uint64_t superBit = 0x100000; // Super
    static constexpr std::uint64_t modifierMask = 0x1E0000;
    // Caps Lock; ignored when modifiers are compared.
    static constexpr std::uint64_t capsLockBit = 0x10000;

    static constexpr std::uint64_t leftControlBit = 0x1;
    static constexpr std::uint64_t leftShiftBit = 0x2;
    static constexpr std::uint64_t rightShiftBit = 0x4;
    static constexpr std::uint64_t leftSuperBit = 0x8;
    static constexpr std::uint64_t rightSuperBit = 0x10;
    static constexpr std::uint64_t leftAltBit = 0x20;
    static constexpr std::uint64_t rightAltBit = 0x40;
    static constexpr std::uint64_t rightControlBit = 0x2000;
    static constexpr std::uint64_t deviceMask = 0x207F;

    static constexpr std::uint16_t escapeKeyCode = 53;
    static constexpr std::uint16_t spaceKeyCode = 49;
    static constexpr std::uint16_t vKeyCode = 9;

    std::uint16_t keyCode = 0; // 0 for a modifier-only chord
    std::uint64_t modifiers = 0;
    bool isModifierOnly = false;
    std::uint64_t deviceFlags = 0; // required left/right bits of a modifier-only chord; 0: either

    friend bool operator==(const KeyChord &, const KeyChord &) = default;

    // The name of a key code: the key-name table's entry, otherwise "Key" and the code.
    static QString keyName(std::uint16_t keyCode);
    // The chord as the views and the log show it: "Right Alt" for right Alt alone,
    // "Ctrl+Alt+K" for a key with modifiers.
    QString displayText() const;
};

} // namespace pallex
