// SPDX-License-Identifier: MIT
#pragma once

#include "app/dictation/PasteChord.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace pallex {

// How dictated text reaches the focused window: pasted (the clipboard and a paste
// chord, the clipboard coming back afterwards), or typed as key events (the clipboard
// untouched).
//
// Typing is the way into terminals that have no paste key by default (xterm, uxterm,
// rxvt), and the user's choice for every window (the preference "insertionMethod":
// "paste" or "type") or for a window class (the value "type" in the table of
// PasteChord).
struct InsertionMethod {
    enum class Kind { paste, type };

    Kind kind = Kind::paste;
    PasteChord chord; // the chord of a paste

    friend bool operator==(const InsertionMethod &, const InsertionMethod &) = default;

    static InsertionMethod paste(PasteChord chord) { return { Kind::paste, chord }; }
    static InsertionMethod typing() { return { Kind::type, PasteChord::standard() }; }

    static bool isTypingClass(const QString &windowClass);
    // The method for the focused window's class: the table's entry for the class ("type"
    // or a chord name), else typing for the classes above, else the preferred method
    // ("type"; anything else is a paste with the class's chord).
    static InsertionMethod forWindowClass(
        const std::optional<QString> &windowClass, const QByteArray &overrides, const QString &preferred);
};

} // namespace pallex
