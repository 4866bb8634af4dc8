// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeyChord.h"

namespace pallex {

// A dictation shortcut: a key chord (KeyChord) the user chose to dictate with, with the
// defaults of a fresh installation.
struct Shortcut : KeyChord {
    friend bool operator==(const Shortcut &, const Shortcut &) = default;

    // Right Alt held alone: the shortcut of a fresh installation.
    static Shortcut storedDefault() { return { 0, altBit, true, rightAltBit }; }
    // Right Control held alone: the default where right Alt is the AltGr key.
    static Shortcut altGrDefault() { return { 0, controlBit, true, rightControlBit }; }
};

} // namespace pallex
