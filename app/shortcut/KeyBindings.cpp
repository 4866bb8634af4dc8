// SPDX-License-Identifier: MIT
#include "app/shortcut/KeyBindings.h"

#include "app/platform/DesktopKeyNames.h"

#include <QRegularExpression>

namespace pallex {

namespace {

// One row per modifier: `bit` is tested in Shortcut::modifiers, `leftBit` and `rightBit` are
// tested in the device flags to pick a side, `keysym` is the stem that keyNames suffixes with _L
// or _R, and `name` is what modifierNames returns.
struct ModifierKey {
    std::uint64_t bit;
    std::uint64_t leftBit;
    std::uint64_t rightBit;
    const char *keysym; // without its side
    const char *name;
};

// In the order the shortcut's text names them.
constexpr ModifierKey modifierKeys[] = {
    { Shortcut::controlBit, Shortcut::leftControlBit, Shortcut::rightControlBit, "Control", "Ctrl" },
    { Shortcut::altBit, Shortcut::leftAltBit, Shortcut::rightAltBit, "Alt", "Alt" },
    { Shortcut::shiftBit, Shortcut::leftShiftBit, Shortcut::rightShiftBit, "Shift", "Shift" },
    { Shortcut::superBit, Shortcut::leftSuperBit, Shortcut::rightSuperBit, "Super", "Super" },
};

} // namespace

// XDG_CURRENT_DESKTOP is lower-cased and split on colons, so "ubuntu:GNOME" gives ["ubuntu",
// "gnome"] and matches gnome. The checks run in this order and the first match wins; the
// compositor variables count even when XDG_CURRENT_DESKTOP is unset. Desktop::none is never
// returned.
KeyBindings::Desktop KeyBindings::detectDesktop(const QProcessEnvironment &environment)
{
    const QStringList desktops = environment.value(QStringLiteral("XDG_CURRENT_DESKTOP"))
                                     .toLower()
                                     .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // sway is tested before Hyprland, so an environment carrying both SWAYSOCK and a Hyprland
    // marker counts as sway.
    if (desktops.contains(QStringLiteral("sway")) || environment.contains(QStringLiteral("SWAYSOCK")))
        return Desktop::sway;
    if (desktops.contains(QStringLiteral("hyprland"))
        || environment.contains(QStringLiteral("HYPRLAND_INSTANCE_SIGNATURE")))
        return Desktop::hyprland;
    if (desktops.contains(QStringLiteral("gnome")))
        return Desktop::gnome;
    if (desktops.contains(QStringLiteral("kde")))
        return Desktop::kde;
    return Desktop::other;
}

QString KeyBindings::shellQuoted(const QString &word)
{
    // A word made only of these characters needs no quoting in a POSIX shell: "/usr/bin/pallex"
    // comes back unchanged. An empty word fails the `+` and becomes ''.
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (safe.match(word).hasMatch())
        return word;
    QString quoted = word;
    // Inside single quotes only the quote itself is special, so each ' becomes '\'' (close the
    // quotes, add an escaped quote, reopen them): it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QStringList KeyBindings::keyNames(const Shortcut &shortcut)
{
    // A key shortcut gives the keysym name of its key code, or an empty list when DesktopKeyNames
    // has none; sway and Hyprland then get no bind lines at all.
    if (!shortcut.isModifierOnly) {
        const QString name = DesktopKeyNames::keysymName(shortcut.keyCode);
        return name.isEmpty() ? QStringList() : QStringList { name };
    }
    // Only the first modifier set, in table order, is used, and the right side is checked before
    // the left. Alt with rightAltBit gives ["Alt_R"]; Alt with neither side flag gives ["Alt_L",
    // "Alt_R"], so both keys are bound.
    for (const ModifierKey &key : modifierKeys) {
        if (!(shortcut.modifiers & key.bit))
            continue;
        const QString base = QString::fromLatin1(key.keysym);
        if (shortcut.deviceFlags & key.rightBit)
            return { base + QStringLiteral("_R") };
        if (shortcut.deviceFlags & key.leftBit)
            return { base + QStringLiteral("_L") };
        return { base + QStringLiteral("_L"), base + QStringLiteral("_R") };
    }
    // A modifier-only shortcut with no modifier bit set gives no key names.
    return {};
}

QStringList KeyBindings::modifierNames(const Shortcut &shortcut)
{
    QStringList names;
    // In a modifier-only shortcut the modifier is the key itself, so the binding takes no further
    // modifiers.
    if (shortcut.isModifierOnly)
        return names;
    for (const ModifierKey &key : modifierKeys)
        if (shortcut.modifiers & key.bit)
            names << QString::fromLatin1(key.name);
    return names;
}

KeyBindings KeyBindings::forDesktop(Desktop desktop, const QString &executable, const Shortcut &shortcut)
{
    KeyBindings bindings;
    bindings.desktop = desktop;
    // Desktop::none gets no name, no instructions and no lines, so isEmpty() is true.
    if (desktop == Desktop::none)
        return bindings;
    const QString program = shellQuoted(executable);
    const QStringList keys = keyNames(shortcut);
    const QStringList modifiers = modifierNames(shortcut);
    QStringList lines;
    switch (desktop) {
    case Desktop::sway: {
        bindings.desktopName = QStringLiteral("sway");
        bindings.instructions = QStringLiteral(
            "Add these lines to your sway configuration (~/.config/sway/config) and reload it "
            "(swaymsg reload). Hold the key to dictate.");
        bindings.reportsRelease = true;
        // sway names Alt and Super by their X modifier numbers, and Ctrl and Shift pass through
        // unchanged: Ctrl+Super with the key "space" gives "Ctrl+Mod4+space".
        QStringList swayModifiers;
        for (const QString &name : modifiers)
            swayModifiers << (name == QStringLiteral("Alt") ? QStringLiteral("Mod1")
                    : name == QStringLiteral("Super")       ? QStringLiteral("Mod4")
                                                            : name);
        const QString prefix
            = swayModifiers.isEmpty() ? QString() : swayModifiers.join(QLatin1Char('+')) + '+';
        // Two lines per key name: --no-repeat keeps the auto-repeat of a held key from sending
        // more presses, and the --release binding runs when the key comes up. A modifier bound on
        // both sides gives four lines.
        for (const QString &key : keys) {
            lines << QStringLiteral("bindsym --no-repeat %1%2 exec %3 --press").arg(prefix, key, program);
            lines << QStringLiteral("bindsym --release %1%2 exec %3 --release").arg(prefix, key, program);
        }
        break;
    }
    case Desktop::hyprland: {
        bindings.desktopName = QStringLiteral("Hyprland");
        bindings.instructions = QStringLiteral(
            "Add these lines to your Hyprland configuration (~/.config/hypr/hyprland.conf). Hold the "
            "key to dictate.");
        bindings.reportsRelease = true;
        // Hyprland takes its modifiers space-separated and upper-case: ["Ctrl", "Alt"] gives "CTRL
        // ALT". The list is empty for a modifier-only shortcut.
        const QString mods = modifiers.join(QLatin1Char(' ')).toUpper();
        for (const QString &key : keys) {
            // A modifier key is itself down when it is released.
            QString releaseMods = mods;
            // For key "Control_R" the part before '_' is "Control", then "CONTROL", then "CTRL",
            // so the release line reads "bindr = CTRL, Control_R, exec, ...".
            if (shortcut.isModifierOnly)
                releaseMods = key.section(QLatin1Char('_'), 0, 0)
                                  .toUpper()
                                  .replace(QStringLiteral("CONTROL"), QStringLiteral("CTRL"));
            lines << QStringLiteral("bind = %1, %2, exec, %3 --press").arg(mods, key, program);
            lines << QStringLiteral("bindr = %1, %2, exec, %3 --release").arg(releaseMods, key, program);
        }
        break;
    }
    // The GNOME and KDE lines do not depend on the shortcut: only the --toggle command is given,
    // and reportsRelease stays false.
    case Desktop::gnome:
        bindings.desktopName = QStringLiteral("GNOME");
        bindings.instructions = QStringLiteral(
            "In Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts, add a shortcut "
            "with this command and a key combination of your choice (GNOME cannot bind a modifier key "
            "alone). GNOME reports only the press: press once to start dictating, once more to stop.");
        lines << QStringLiteral("%1 --toggle").arg(program);
        break;
    case Desktop::kde:
        bindings.desktopName = QStringLiteral("KDE Plasma");
        bindings.instructions = QStringLiteral(
            "In System Settings › Shortcuts, add a command shortcut with this command and a key "
            "combination of your choice. Press once to start dictating, once more to stop.");
        lines << QStringLiteral("%1 --toggle").arg(program);
        break;
    // Desktop::none has already returned above, so only Desktop::other reaches this case. It gets
    // the press, release and toggle commands, and reportsRelease stays false.
    case Desktop::other:
    case Desktop::none:
        bindings.desktopName = QStringLiteral("your desktop");
        bindings.instructions = QStringLiteral(
            "Bind a key in your desktop's keyboard settings to run the first command when the key goes "
            "down and the second when it comes up. Where the desktop reports only the press, bind the "
            "third: one press starts dictating, the next one stops.");
        lines << QStringLiteral("%1 --press").arg(program) << QStringLiteral("%1 --release").arg(program)
              << QStringLiteral("%1 --toggle").arg(program);
        break;
    }
    // When sway or Hyprland found no key names, the lines are empty and isEmpty() is true.
    bindings.lines = lines.join(QLatin1Char('\n'));
    return bindings;
}

} // namespace pallex
