// SPDX-License-Identifier: MIT
#pragma once

#include "app/history/TranscriptHistoryItem.h"
#include "app/history/TranscriptHistoryModel.h"

#include <QList>
#include <QObject>
#include <QString>

#include <string_view>

namespace pallex {

class PreferenceStore;

// The transcript history kept in the preference store (newest first, at most
// maxHistoryItems), with the count of all words ever transcribed. Every change is
// written at once. Main thread only.
class TranscriptHistoryStore : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view historyKey = "transcriptHistory";
    static constexpr int maxHistoryItems = 100;

    // Reads the stored history and raises the word count to its total. The store must
    // outlive this object.
    explicit TranscriptHistoryStore(PreferenceStore &preferences, QObject *parent = nullptr);

    const QList<TranscriptHistoryItem> &items() const { return model_->items(); }
    TranscriptHistoryModel *model() const { return model_; }
    // Adds the trimmed text in front (blank text is ignored) and counts its words.
    void add(const QString &text, const QString &appName);
    void save();
    // Removes the item with the id (a QUuid string); an id that does not parse is ignored.
    void remove(const QString &id);
    void remove(const TranscriptHistoryItem &item);
    void clear();

    qint64 totalWordsTranscribed() const;
    QString formattedWordCount() const { return formattedWordCount(totalWordsTranscribed()); }
    // "999", "1.2K", "12K": thousands with one decimal below ten thousand.
    static QString formattedWordCount(qint64 words);

signals:
    void historyChanged();

private:
    void load();
    void setTotalWordsTranscribed(qint64 words);

    PreferenceStore &preferences_;
    TranscriptHistoryModel *model_;
};

} // namespace pallex
