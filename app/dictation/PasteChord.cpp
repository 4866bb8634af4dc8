// SPDX-License-Identifier: MIT
#include "app/dictation/PasteChord.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace pallex {

std::optional<PasteChord> PasteChord::named(const QString &name)
{
    // Names are trimmed and lowercased, so " Ctrl+V " matches.
    const QString key = name.trimmed().toLower();
    if (key == QLatin1String("ctrl+v"))
        return standard();
    if (key == QLatin1String("ctrl+shift+v"))
        return terminal();
    if (key == QLatin1String("shift+insert"))
        return shiftInsert();
    // Unknown names, including "type", give no chord, leaving the caller to fall back.
    return std::nullopt;
}

bool PasteChord::isTerminalClass(const QString &windowClass)
{
    static const QStringList terminals = { QStringLiteral("xterm"), QStringLiteral("uxterm"),
        QStringLiteral("gnome-terminal"), QStringLiteral("gnome-terminal-server"), QStringLiteral("konsole"),
        QStringLiteral("kitty"), QStringLiteral("alacritty"), QStringLiteral("org.wezfurlong.wezterm"),
        QStringLiteral("wezterm"), QStringLiteral("tilix"), QStringLiteral("terminator"),
        QStringLiteral("xfce4-terminal"), QStringLiteral("urxvt"), QStringLiteral("rxvt"),
        QStringLiteral("st"), QStringLiteral("st-256color"),
        // Wayland app ids
        QStringLiteral("foot"), QStringLiteral("footclient"), QStringLiteral("org.gnome.terminal"),
        QStringLiteral("org.gnome.console"), QStringLiteral("org.kde.konsole") };
    // Lowercased lookup, so "Kitty" gets the terminal chord.
    return terminals.contains(windowClass.toLower());
}

PasteChord PasteChord::forWindowClass(const std::optional<QString> &windowClass, const QByteArray &overrides)
{
    // Without a class name only the standard chord is possible.
    if (!windowClass || windowClass->isEmpty())
        return standard();
    // Empty or unparsable data gives a null document whose object is empty, so the loop finds
    // nothing and only the built-in choice counts.
    const QJsonObject table = QJsonDocument::fromJson(overrides).object();
    // Keys match the class in any case; the first matching key with a recognized chord name wins,
    // and entries with other values are skipped.
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it.key().compare(*windowClass, Qt::CaseInsensitive) == 0)
            if (const auto chord = named(it.value().toString()))
                return *chord;
    // For example "Konsole" gives Control+Shift+V and an unlisted class gives Control+V.
    return isTerminalClass(*windowClass) ? terminal() : standard();
}

} // namespace pallex
