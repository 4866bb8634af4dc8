// SPDX-License-Identifier: MIT
#include "app/history/TranscriptHistoryItem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <chrono>

namespace pallex {

namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970-01-01.
constexpr double referenceDateOffset = 978307200.0;

// Accepts only the bare 8-4-4-4-12 hex form in either case; braced or other forms fail, so decode
// rejects them before QUuid parses the id.
bool isCanonicalUuid(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    return pattern.match(text).hasMatch();
}

} // namespace

TranscriptHistoryItem TranscriptHistoryItem::make(const QString &text, const QString &appName)
{
    // The timestamp comes from now(), so it keeps microseconds rather than the milliseconds a
    // QDateTime holds.
    return { QUuid::createUuid(), text, now(), appName };
}

QDateTime TranscriptHistoryItem::date() const
{
    // Shifts to the Unix epoch and rounds to whole milliseconds; example: timestamp 1.5 becomes
    // 978307201500 ms, one and a half seconds after 2001-01-01 00:00 UTC.
    return QDateTime::fromMSecsSinceEpoch(qRound64((timestamp + referenceDateOffset) * 1000.0), Qt::UTC);
}

double TranscriptHistoryItem::timestampFromDate(const QDateTime &date)
{
    // Inverse of date(): a date of 2001-01-01 00:00:01 UTC gives 1.0; dates before 2001 give
    // negative values.
    return static_cast<double>(date.toMSecsSinceEpoch()) / 1000.0 - referenceDateOffset;
}

double TranscriptHistoryItem::now()
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Dividing microseconds by 1e6 keeps the sub-second part as the fraction.
    return static_cast<double>(micros) / 1e6 - referenceDateOffset;
}

qint64 TranscriptHistoryItem::wordCount(const QString &text)
{
    // Example: "hello  world\tagain" gives 2, since the empty piece between the two spaces is
    // skipped and the tab does not split.
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
}

QByteArray TranscriptHistoryItem::encode(const QList<TranscriptHistoryItem> &items)
{
    QJsonArray array;
    for (const auto &item : items) {
        // The id is written upper-case without braces, the only form isCanonicalUuid lets decode
        // accept.
        array.append(QJsonObject {
            { QStringLiteral("id"), item.id.toString(QUuid::WithoutBraces).toUpper() },
            { QStringLiteral("text"), item.text },
            { QStringLiteral("timestamp"), item.timestamp },
            { QStringLiteral("appName"), item.appName },
        });
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<TranscriptHistoryItem>> TranscriptHistoryItem::decode(const QByteArray &json)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Anything but well-formed JSON with an array at the top is unreadable.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<TranscriptHistoryItem> items;
    for (const QJsonValue &value : document.array()) {
        if (!value.isObject())
            return std::nullopt;
        const QJsonObject object = value.toObject();
        const QJsonValue id = object.value(QStringLiteral("id"));
        const QJsonValue text = object.value(QStringLiteral("text"));
        const QJsonValue timestamp = object.value(QStringLiteral("timestamp"));
        const QJsonValue appName = object.value(QStringLiteral("appName"));
        // The timestamp must be a JSON number; a numeric string fails isDouble and rejects the
        // whole document.
        if (!id.isString() || !text.isString() || !timestamp.isDouble() || !appName.isString())
            return std::nullopt;
        if (!isCanonicalUuid(id.toString()))
            return std::nullopt;
        // Items keep the stored order, newest first as encode wrote them.
        items.append(
            { QUuid::fromString(id.toString()), text.toString(), timestamp.toDouble(), appName.toString() });
    }
    return items;
}

} // namespace pallex
