// SPDX-License-Identifier: MIT
#include "app/dictation/InsertionMethod.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace pallex {

bool InsertionMethod::isTypingClass(const QString &windowClass)
{
    static const QStringList classes = { QStringLiteral("xterm"), QStringLiteral("uxterm"),
        QStringLiteral("rxvt"), QStringLiteral("urxvt") };
    // Matching is on the lowercased class, so "XTerm" counts as xterm.
    return classes.contains(windowClass.toLower());
}

InsertionMethod InsertionMethod::forWindowClass(
    const std::optional<QString> &windowClass, const QByteArray &overrides, const QString &preferred)
{
    // The table and the built-in typing classes are consulted only for a non-empty class.
    if (windowClass && !windowClass->isEmpty()) {
        const QJsonObject table = QJsonDocument::fromJson(overrides).object();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it.key().compare(*windowClass, Qt::CaseInsensitive) != 0)
                continue;
            const QString name = it.value().toString();
            // An entry of "type" (any case, spaces trimmed) selects typing, a known chord name
            // selects a paste with it, and any other value falls through to later keys and then to
            // the built-in classes.
            if (name.trimmed().compare(QLatin1String("type"), Qt::CaseInsensitive) == 0)
                return typing();
            if (const auto chord = PasteChord::named(name))
                return paste(*chord);
        }
        if (isTypingClass(*windowClass))
            return typing();
    }
    if (preferred.trimmed().compare(QLatin1String("type"), Qt::CaseInsensitive) == 0)
        return typing();
    // The table is read again here, so a chord entry for the class still decides the paste chord.
    return paste(PasteChord::forWindowClass(windowClass, overrides));
}

} // namespace pallex
