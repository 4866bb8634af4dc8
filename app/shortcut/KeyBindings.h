// SPDX-License-Identifier: MIT
#pragma once

#include "app/shortcut/Shortcut.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace pallex {

// The lines a user puts into the desktop's configuration so that its key bindings hand
// the shortcut to Pallex (`pallex --press`, `--release`, `--toggle`), for the desktop
// the session runs.
struct KeyBindings {
    enum class Desktop { none, sway, hyprland, gnome, kde, other };

    Desktop desktop = Desktop::none;
    QString desktopName; // "sway", "Hyprland", "GNOME", "KDE Plasma", "your desktop"
    QString instructions; // where the lines go
    QString lines; // the lines themselves, one per line
    // Whether the desktop's bindings report the release (hold to talk) or only the
    // press (toggle).
    bool reportsRelease = false;

    bool isEmpty() const { return lines.isEmpty(); }

    // The desktop of a session, from XDG_CURRENT_DESKTOP and the compositors' own
    // variables (SWAYSOCK, HYPRLAND_INSTANCE_SIGNATURE); Desktop::other when none of
    // those says.
    static Desktop detectDesktop(const QProcessEnvironment &environment);
    // The lines for the desktop, running `executable` (quoted where it needs quotes),
    // bound to the shortcut's key where the desktop can bind it.
    static KeyBindings forDesktop(Desktop desktop, const QString &executable, const Shortcut &shortcut);
    // A word for a POSIX shell (and the parsers that follow its quoting: sway's exec,
    // GLib's command lines): unchanged when it holds only safe characters, otherwise in
    // single quotes.
    static QString shellQuoted(const QString &word);
    // The X keysym names of the shortcut's keys as compositors' configurations name
    // them ("Alt_R"; both sides where either side counts), and the names of its
    // modifiers ("Ctrl", "Alt", "Shift", "Super") for a key shortcut.
    static QStringList keyNames(const Shortcut &shortcut);
    static QStringList modifierNames(const Shortcut &shortcut);
};

} // namespace pallex
