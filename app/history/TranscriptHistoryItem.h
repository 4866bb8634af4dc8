// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace pallex {

// One dictated text in the history.
struct TranscriptHistoryItem {
    QUuid id;
    QString text; // trimmed, never empty when created by the application
    double timestamp; // seconds since 2001-01-01 00:00:00 UTC, with its fraction
    QString appName; // the application that had the focus, or "Unknown"

    friend bool operator==(const TranscriptHistoryItem &, const TranscriptHistoryItem &) = default;

    // A new item with a fresh id, stamped with the current time.
    static TranscriptHistoryItem make(const QString &text, const QString &appName);

    QDateTime date() const;
    static double timestampFromDate(const QDateTime &date);
    static double now();

    // Number of words: the non-empty pieces between U+0020 spaces (tabs and line
    // breaks do not separate words).
    static qint64 wordCount(const QString &text);

    // The stored form of a history, newest first: a UTF-8 JSON array of objects with
    // exactly "id" (upper-case canonical UUID), "text", "timestamp" (a number) and
    // "appName".
    static QByteArray encode(const QList<TranscriptHistoryItem> &items);
    // Reads the stored form. Other members are ignored; an item that lacks one of the
    // four, or holds a value of another type, makes the whole document unreadable
    // (absent).
    static std::optional<QList<TranscriptHistoryItem>> decode(const QByteArray &json);
};

} // namespace pallex
