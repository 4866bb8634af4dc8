// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11KeyTable.h"

#include "app/platform/KeyChord.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <utility>

namespace pallex {

namespace {

// Six XF86 entries reuse codes already listed for F13 to F18, so two keysyms can give one code. A
// reverse lookup finds only the earlier entry. Some codes, such as 10 and 52, have no entry at
// all.
constexpr std::pair<unsigned long, std::uint16_t> keys[] = {
    { XK_a, 0 },
    { XK_s, 1 },
    { XK_d, 2 },
    { XK_f, 3 },
    { XK_h, 4 },
    { XK_g, 5 },
    { XK_z, 6 },
    { XK_x, 7 },
    { XK_c, 8 },
    { XK_v, 9 },
    { XK_b, 11 },
    { XK_q, 12 },
    { XK_w, 13 },
    { XK_e, 14 },
    { XK_r, 15 },
    { XK_y, 16 },
    { XK_t, 17 },
    { XK_1, 18 },
    { XK_2, 19 },
    { XK_3, 20 },
    { XK_4, 21 },
    { XK_6, 22 },
    { XK_5, 23 },
    { XK_equal, 24 },
    { XK_9, 25 },
    { XK_7, 26 },
    { XK_minus, 27 },
    { XK_8, 28 },
    { XK_0, 29 },
    { XK_bracketright, 30 },
    { XK_o, 31 },
    { XK_u, 32 },
    { XK_bracketleft, 33 },
    { XK_i, 34 },
    { XK_p, 35 },
    { XK_Return, 36 },
    { XK_l, 37 },
    { XK_j, 38 },
    { XK_apostrophe, 39 },
    { XK_k, 40 },
    { XK_semicolon, 41 },
    { XK_backslash, 42 },
    { XK_comma, 43 },
    { XK_slash, 44 },
    { XK_n, 45 },
    { XK_m, 46 },
    { XK_period, 47 },
    { XK_Tab, 48 },
    { XK_space, 49 },
    { XK_grave, 50 },
    { XK_BackSpace, 51 },
    { XK_Escape, 53 },
    { XK_F17, 64 },
    { XK_KP_Enter, 76 },
    { XK_F18, 79 },
    { XK_F19, 80 },
    { XK_F20, 90 },
    { XK_F5, 96 },
    { XK_F6, 97 },
    { XK_F7, 98 },
    { XK_F3, 99 },
    { XK_F8, 100 },
    { XK_F9, 101 },
    { XK_F11, 103 },
    { XK_F13, 105 },
    { XK_F16, 106 },
    { XK_F14, 107 },
    { XK_F10, 109 },
    { XK_F12, 111 },
    { XK_F15, 113 },
    { XK_Insert, 114 },
    { XK_Home, 115 },
    { XK_Prior, 116 },
    { XK_Delete, 117 },
    { XK_F4, 118 },
    { XK_End, 119 },
    { XK_F2, 120 },
    { XK_Next, 121 },
    { XK_F1, 122 },
    { XK_Left, 123 },
    { XK_Right, 124 },
    { XK_Down, 125 },
    { XK_Up, 126 },
    // What the usual evdev keymaps give the keys F13 to F18.
    { XF86XK_Tools, 105 },
    { XF86XK_Launch5, 107 },
    { XF86XK_Launch6, 113 },
    { XF86XK_Launch7, 106 },
    { XF86XK_Launch8, 64 },
    { XF86XK_Launch9, 79 },
};

// Pairs a modifier keysym with its bits. This pairing is used only by modifierForKeysym().
struct ModifierEntry {
    unsigned long keysym;
    X11KeyTable::Modifier modifier;
};

// Several keysyms share the same values: Alt_R and ISO_Level3_Shift, Super_L and Meta_L, and
// Super_R and Meta_R. Caps Lock has device bit 0, so it sets no left or right bit.
constexpr ModifierEntry modifiers[] = {
    { XK_Shift_L, { KeyChord::shiftBit, KeyChord::leftShiftBit, 56 } },
    { XK_Shift_R, { KeyChord::shiftBit, KeyChord::rightShiftBit, 60 } },
    { XK_Control_L, { KeyChord::controlBit, KeyChord::leftControlBit, 59 } },
    { XK_Control_R, { KeyChord::controlBit, KeyChord::rightControlBit, 62 } },
    { XK_Alt_L, { KeyChord::altBit, KeyChord::leftAltBit, 58 } },
    { XK_Alt_R, { KeyChord::altBit, KeyChord::rightAltBit, 61 } },
    { XK_ISO_Level3_Shift, { KeyChord::altBit, KeyChord::rightAltBit, 61 } },
    { XK_Super_L, { KeyChord::superBit, KeyChord::leftSuperBit, 55 } },
    { XK_Super_R, { KeyChord::superBit, KeyChord::rightSuperBit, 54 } },
    { XK_Meta_L, { KeyChord::superBit, KeyChord::leftSuperBit, 55 } },
    { XK_Meta_R, { KeyChord::superBit, KeyChord::rightSuperBit, 54 } },
    { XK_Caps_Lock, { KeyChord::capsLockBit, 0, 57 } },
};

} // namespace

std::optional<std::uint16_t> X11KeyTable::keyCodeForKeysym(unsigned long keysym)
{
    // Upper-case letters come from layouts whose first level is upper case.
    if (keysym >= XK_A && keysym <= XK_Z)
        keysym += XK_a - XK_A;
    // This is a linear search after folding upper case to lower case. For example, XK_K becomes
    // XK_k and gives 40. A keysym missing from the table, such as a dead key, gives std::nullopt.
    for (const auto &[sym, code] : keys)
        if (sym == keysym)
            return code;
    return std::nullopt;
}

unsigned long X11KeyTable::keysymForKeyCode(std::uint16_t keyCode)
{
    // The first entry with the code wins, so 105 gives XK_F13 and never XF86XK_Tools.
    for (const auto &[sym, code] : keys)
        if (code == keyCode)
            return sym;
    // The result is 0 for any code without an entry, including every code at or above
    // unnamedKeyBase.
    return 0;
}

std::optional<X11KeyTable::Modifier> X11KeyTable::modifierForKeysym(unsigned long keysym)
{
    for (const auto &entry : modifiers)
        if (entry.keysym == keysym)
            return entry.modifier;
    return std::nullopt;
}

std::uint32_t X11KeyTable::keysymForCharacter(char32_t character)
{
    // These three control characters have keysyms of their own. They are matched before the filter
    // below, which would otherwise reject them.
    switch (character) {
    case U'\n':
        return XKB_KEY_Return;
    case U'\t':
        return XKB_KEY_Tab;
    case U'\b':
        return XKB_KEY_BackSpace;
    default:
        break;
    }
    // Any other control character gives 0, for example '\r' (0x0d) or DEL.
    if (character < 0x20 || character == 0x7f)
        return 0;
    // xkbcommon maps a code point to its keysym. NoSymbol is turned into 0, so callers check a
    // single sentinel.
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(character);
    return keysym == XKB_KEY_NoSymbol ? 0 : keysym;
}

} // namespace pallex
