// SPDX-License-Identifier: MIT
#include "app/history/TranscriptHistoryStore.h"

#include "app/support/PreferenceStore.h"

#include <QUuid>

#include <cstdio>

namespace pallex {

TranscriptHistoryStore::TranscriptHistoryStore(PreferenceStore &preferences, QObject *parent)
    : QObject(parent)
    , preferences_(preferences)
    , model_(new TranscriptHistoryModel(this))
{
    // Loading runs before anyone can connect, so the historyChanged it may emit reaches no
    // receiver of this object.
    load();
}

void TranscriptHistoryStore::load()
{
    const auto bytes = preferences_.data(historyKey);
    // With nothing stored, the model stays empty and the word count is left as it is.
    if (!bytes)
        return;
    // Unreadable data is left in the store; the next save replaces it.
    const auto items = TranscriptHistoryItem::decode(*bytes);
    if (!items)
        return;
    model_->setItems(*items);
    emit historyChanged();
    // The total is only raised here: a stored total of 50 with 80 words in the loaded history
    // becomes 80, while a total of 500 stays.
    qint64 words = 0;
    for (const auto &item : *items)
        words += TranscriptHistoryItem::wordCount(item.text);
    if (totalWordsTranscribed() < words)
        setTotalWordsTranscribed(words);
}

void TranscriptHistoryStore::add(const QString &text, const QString &appName)
{
    // Trimmed before counting and storing, so surrounding whitespace never becomes an item or a
    // word.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    // The total grows with each add and does not shrink when items are removed, truncated or
    // cleared.
    setTotalWordsTranscribed(totalWordsTranscribed() + TranscriptHistoryItem::wordCount(trimmed));
    model_->prepend(TranscriptHistoryItem::make(trimmed, appName));
    // Prepend first, then truncate: with 100 items, the oldest is dropped once the new one is in
    // front.
    model_->truncate(maxHistoryItems);
    emit historyChanged();
    save();
}

void TranscriptHistoryStore::save()
{
    // Writes the whole list each time, in the model's newest-first order.
    preferences_.setData(historyKey, TranscriptHistoryItem::encode(model_->items()));
}

void TranscriptHistoryStore::remove(const TranscriptHistoryItem &item)
{
    model_->removeId(item.id);
    emit historyChanged();
    save();
}

void TranscriptHistoryStore::remove(const QString &id)
{
    // Unlike decode, this takes any form QUuid parses; a string that does not parse gives a null
    // QUuid and is ignored.
    const QUuid uuid = QUuid::fromString(id);
    if (uuid.isNull())
        return;
    // removeId compares only ids, so the other fields are left empty.
    remove(TranscriptHistoryItem { uuid, {}, 0.0, {} });
}

void TranscriptHistoryStore::clear()
{
    model_->setItems({});
    emit historyChanged();
    save();
}

qint64 TranscriptHistoryStore::totalWordsTranscribed() const
{
    return preferences_.integer(PreferenceKeys::totalWordsTranscribed);
}

void TranscriptHistoryStore::setTotalWordsTranscribed(qint64 words)
{
    preferences_.setInteger(PreferenceKeys::totalWordsTranscribed, words);
}

QString TranscriptHistoryStore::formattedWordCount(qint64 words)
{
    if (words < 1000)
        return QString::number(words);
    const double thousands = static_cast<double>(words) / 1000.0;
    char buffer[64];
    // Example: 12345 words are 12.345 thousands, printed without decimals as "12K"; 1200 words
    // give "1.2K".
    if (thousands >= 10.0) {
        std::snprintf(buffer, sizeof buffer, "%.0fK", thousands);
        return QString::fromLatin1(buffer);
    }
    std::snprintf(buffer, sizeof buffer, "%.1fK", thousands);
    // A zero decimal is dropped: 1000 prints "1.0K" and becomes "1K", and 9999 rounds to "10.0K",
    // becoming "10K".
    return QString::fromLatin1(buffer).replace(QStringLiteral(".0K"), QStringLiteral("K"));
}

} // namespace pallex
