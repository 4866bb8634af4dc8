// SPDX-License-Identifier: MIT
#include "app/history/TranscriptHistoryModel.h"
#include "app/dictation/AppState.h"
#include "fakes/AppStateHarness.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace pallex;
using namespace pallex::test;

namespace {

// With no stored value, the empty byte array fails to parse and this gives an empty array.
QJsonArray storedHistory(const PreferenceStore &store)
{
    return QJsonDocument::fromJson(store.data(PreferenceKeys::transcriptHistory).value_or(QByteArray()))
        .array();
}

} // namespace

TEST(TranscriptHistoryModelTest, KeepsTheNewestHundredTrimmedItemsAndStoresThemNewestFirst)
{
    AppStateHarness h;
    AppState &app = h.create();
    // Fatal mode aborts the test as soon as the model's rows and its insert or remove signals
    // disagree, including when the oldest row is dropped.
    QAbstractItemModelTester tester(
        app.historyModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy changed(&app, &AppState::transcriptHistoryChanged);

    // 101 additions against a limit of 100 push out item 1, and each text is stored with its
    // spaces and line break trimmed.
    for (int i = 1; i <= 101; ++i)
        app.addToHistory(QStringLiteral("  item %1\n").arg(i), QStringLiteral("Editor"));

    ASSERT_EQ(app.transcriptHistory().size(), AppState::maxHistoryItems);
    EXPECT_EQ(app.transcriptHistory().front().text, QStringLiteral("item 101"));
    EXPECT_EQ(app.transcriptHistory().back().text, QStringLiteral("item 2"));
    // Each "item N" is two words and all 101 count, giving 202, even though only 100 items remain.
    EXPECT_EQ(app.totalWordsTranscribed(), 202);
    // One change signal per addition, including the one that also dropped an item.
    EXPECT_EQ(changed.count(), 101);

    const QJsonArray stored = storedHistory(*h.store);
    ASSERT_EQ(stored.size(), 100);
    EXPECT_EQ(stored[0].toObject()["text"].toString(), QStringLiteral("item 101"));
    EXPECT_EQ(stored[99].toObject()["text"].toString(), QStringLiteral("item 2"));

    // The list as the views see it.
    const QAbstractItemModel &model = *app.historyModel();
    const QModelIndex top = model.index(0, 0);
    EXPECT_EQ(model.rowCount(), 100);
    EXPECT_EQ(model.data(top, TranscriptHistoryModel::TextRole).toString(), QStringLiteral("item 101"));
    EXPECT_EQ(model.data(top, TranscriptHistoryModel::AppNameRole).toString(), QStringLiteral("Editor"));
    // The id role gives the same string that the stored JSON holds for that item.
    EXPECT_EQ(
        model.data(top, TranscriptHistoryModel::IdRole).toString(), stored[0].toObject()["id"].toString());
    EXPECT_TRUE(model.data(top, TranscriptHistoryModel::TimestampRole).toDateTime().isValid());
    EXPECT_EQ(model.roleNames().value(TranscriptHistoryModel::AppNameRole), QByteArray("appName"));
}

TEST(TranscriptHistoryModelTest, BlankTextIsNeitherStoredNorCounted)
{
    AppStateHarness h;
    AppState &app = h.create();
    // Text that is empty after trimming never reaches the history, the word count or the store,
    // and the store key is not even created.
    for (const char *blank : { "", "   ", " \t\n " })
        app.addToHistory(QString::fromUtf8(blank), QStringLiteral("Editor"));
    EXPECT_TRUE(app.transcriptHistory().isEmpty());
    EXPECT_EQ(app.totalWordsTranscribed(), 0);
    EXPECT_FALSE(h.store->contains(PreferenceKeys::transcriptHistory));
}

TEST(TranscriptHistoryModelTest, DeletingAndClearingKeepTheWordCount)
{
    AppStateHarness h;
    AppState &app = h.create();
    QAbstractItemModelTester tester(
        app.historyModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    app.addToHistory(QStringLiteral("one two three"), QStringLiteral("A"));
    app.addToHistory(QStringLiteral("four five"), QStringLiteral("B"));
    app.addToHistory(QStringLiteral("six"), QStringLiteral("C"));

    // Removes the middle item, "four five", by value. The next call removes "six" by its id
    // string.
    app.deleteHistoryItem(app.transcriptHistory()[1]);
    ASSERT_EQ(app.transcriptHistory().size(), 2);
    EXPECT_EQ(app.transcriptHistory()[0].text, QStringLiteral("six"));
    EXPECT_EQ(app.transcriptHistory()[1].text, QStringLiteral("one two three"));
    app.deleteHistoryItem(app.transcriptHistory()[0].id.toString());
    // 3 + 2 + 1 words: deleting takes nothing off the total.
    EXPECT_EQ(app.totalWordsTranscribed(), 6);

    AppState &restarted = h.restart();
    ASSERT_EQ(restarted.transcriptHistory().size(), 1);
    EXPECT_EQ(restarted.transcriptHistory()[0].text, QStringLiteral("one two three"));
    EXPECT_EQ(restarted.transcriptHistory()[0].appName, QStringLiteral("A"));
    EXPECT_EQ(restarted.totalWordsTranscribed(), 6);

    restarted.clearHistory();
    // Clearing stores an empty array rather than removing the key.
    EXPECT_EQ(h.store->data(PreferenceKeys::transcriptHistory), QByteArray("[]"));
    EXPECT_EQ(h.restart().totalWordsTranscribed(), 6);
}

TEST(TranscriptHistoryModelTest, StartUpRaisesALowWordCountToTheHistoryTotal)
{
    // The two stored items hold 3 and 2 words, 5 in all, because the tab in "two\twords" does not
    // split it. A stored 1 is raised to 5, while a stored 10 is kept.
    for (const auto &[stored, expected] : { std::pair<qint64, qint64> { 1, 5 }, { 10, 10 } }) {
        AppStateHarness h;
        h.store->setData(PreferenceKeys::transcriptHistory,
            R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","text":"three words here","timestamp":1,"appName":"X"},
                             {"id":"1F8FAD5B-D9CB-469F-A165-70867728950E","text":"two\twords  more","timestamp":0.5,"appName":"Y"}])");
        h.store->setInteger(PreferenceKeys::totalWordsTranscribed, stored);
        AppState &app = h.create();
        EXPECT_EQ(app.transcriptHistory().size(), 2);
        EXPECT_EQ(app.totalWordsTranscribed(), expected);
    }
}

TEST(TranscriptHistoryModelTest, UndecodableStoredHistoryStaysUntilTheNextSave)
{
    AppStateHarness h;
    // Both timestamp and appName are missing, so decode rejects the whole array.
    const QByteArray damaged(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","text":"kept"}])");
    h.store->setData(PreferenceKeys::transcriptHistory, damaged);
    h.store->setInteger(PreferenceKeys::totalWordsTranscribed, 3);
    AppState &app = h.create();
    EXPECT_TRUE(app.transcriptHistory().isEmpty());
    EXPECT_EQ(app.totalWordsTranscribed(), 3);
    // A failed load writes nothing back; the damaged bytes stay as they were.
    EXPECT_EQ(h.store->data(PreferenceKeys::transcriptHistory), damaged);

    app.addToHistory(QStringLiteral("fresh"), QStringLiteral("Z"));
    // The next save writes the in-memory history, now one item, over the damaged bytes.
    EXPECT_EQ(storedHistory(*h.store).size(), 1);
}

TEST(TranscriptHistoryModelTest, FormattedWordCountRoundsLikePrintf)
{
    // Below 1000 the count is plain. Under 10000 it gets one decimal, with a ".0" dropped: 1000
    // gives "1K", and 9960 gives 9.96, which rounds to "10K". From 10000 on there are no decimals.
    // 12500 gives 12.5, an exact half, which printf rounds to the even 12, while 13500 gives 14.
    // There is no unit above K.
    const std::pair<qint64, const char *> cases[] = {
        { 0, "0" },
        { 999, "999" },
        { 1000, "1K" },
        { 1234, "1.2K" },
        { 1050, "1.1K" },
        { 9960, "10K" },
        { 10000, "10K" },
        { 12500, "12K" },
        { 13500, "14K" },
        { 15499, "15K" },
        { 1000000, "1000K" },
    };
    for (const auto &[words, text] : cases)
        EXPECT_EQ(AppState::formattedWordCount(words), QString::fromLatin1(text)) << words;

    AppStateHarness h;
    h.store->setInteger(PreferenceKeys::totalWordsTranscribed, 1234);
    // Called without an argument, it formats the stored total.
    EXPECT_EQ(h.create().formattedWordCount(), QStringLiteral("1.2K"));
}
