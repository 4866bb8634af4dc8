// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace pallex {

// The keystroke that pastes into the focused window: Control+V, or Control+Shift+V in
// terminal emulators (where Control+V is a key of the shell). A stored table can set the
// chord of a window class: a JSON object from class (any case) to "ctrl+v",
// "ctrl+shift+v" or "shift+insert".
//
// Key codes and flags are the keystroke layer's: the V key with Command is Control+V.
struct PasteChord {
    std::uint16_t keyCode = 9;
    std::uint64_t flags = 0x100000;

    friend bool operator==(const PasteChord &, const PasteChord &) = default;

    static PasteChord standard() { return {}; }
    static PasteChord terminal() { return { 9, 0x100000 | 0x20000 }; }
    static PasteChord shiftInsert() { return { 114, 0x20000 }; }

    // The chord named in the stored table ("ctrl+v", ...); absent for another name.
    static std::optional<PasteChord> named(const QString &name);
    static bool isTerminalClass(const QString &windowClass);
    // The chord for the focused window's class, with the stored table (may be empty or
    // damaged: then only the built-in choice counts).
    static PasteChord forWindowClass(const std::optional<QString> &windowClass, const QByteArray &overrides);
};

} // namespace pallex
