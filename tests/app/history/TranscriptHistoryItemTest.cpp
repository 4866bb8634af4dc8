// SPDX-License-Identifier: MIT
#include "app/history/TranscriptHistoryItem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace pallex;

// QJsonObject::keys() comes back sorted, so comparing it with this alphabetical list checks that
// encode writes these four members and no others, whatever order it writes them in.
TEST(TranscriptHistoryItemTest, EncodesExactlyFourMembersWithAnUpperCaseIdAndAFractionalTimestamp)
{
    const QUuid id = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    // The first text holds a quote and a line break, so the round trip goes through JSON escaping.
    // Its timestamp also has more fractional digits than a millisecond can hold.
    const QList<TranscriptHistoryItem> items = {
        { id, QStringLiteral("Newest \"quoted\"\n"), 787654321.123456789, QStringLiteral("Mail") },
        { QUuid::createUuid(), QStringLiteral("Older"), 12.5, QStringLiteral("Unknown") },
    };
    const QByteArray bytes = TranscriptHistoryItem::encode(items);
    const QJsonArray array = QJsonDocument::fromJson(bytes).array();
    ASSERT_EQ(array.size(), 2);
    const QJsonObject first = array[0].toObject();
    EXPECT_EQ(first.keys(), (QStringList { "appName", "id", "text", "timestamp" }));
    // The id was parsed from lower case, yet it is written in upper case and without the braces
    // that QUuid::toString() adds by default.
    EXPECT_EQ(first["id"].toString(), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    // Written as a double, so the fraction survives and the decoded items can compare equal bit
    // for bit.
    EXPECT_TRUE(first["timestamp"].isDouble());

    // Decoding gives back the same items, timestamps to the last bit.
    const auto decoded = TranscriptHistoryItem::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, items);
    // QDateTime keeps milliseconds only, so the fraction .123456789 shows up here as 123 ms.
    EXPECT_EQ((*decoded)[0].date(), QDateTime(QDate(2025, 12, 17), QTime(8, 52, 1, 123), Qt::UTC));
}

TEST(TranscriptHistoryItemTest, OneBadItemMakesTheWholeDocumentUnreadable)
{
    const char *good
        = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","text":"a","timestamp":1,"appName":"X"})";
    struct Case {
        std::string json;
        int items; // -1: unreadable
    };
    // A missing appName, a string timestamp, an id that is not a bare UUID (braces included), a
    // null text or a non-object element each make decode return nothing at all, rather than the
    // readable items. So do a top-level object, non-JSON text and empty input.
    const Case cases[] = {
        { "[]", 0 },
        { std::string("[") + good + "]", 1 },
        // Unknown members are ignored, any valid string escape is accepted.
        { R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","text":"caf\u00e9\n\/","timestamp":-3.25,"appName":"Y","pinned":true}])",
            1 },
        { std::string("[") + good
                + R"(,{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","text":"b","timestamp":2})" + "]",
            -1 },
        { R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","text":"b","timestamp":"2","appName":"X"}])", -1 },
        { R"([{"id":"not-a-uuid","text":"b","timestamp":2,"appName":"X"}])", -1 },
        { R"([{"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","text":"b","timestamp":2,"appName":"X"}])", -1 },
        { R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","text":null,"timestamp":2,"appName":"X"}])", -1 },
        { std::string("[") + good + ",42]", -1 },
        { std::string("{\"items\":[") + good + "]}", -1 },
        { "not json", -1 },
        { "", -1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const auto decoded = TranscriptHistoryItem::decode(QByteArray::fromStdString(c.json));
        if (c.items < 0) {
            EXPECT_FALSE(decoded);
        } else {
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->size(), c.items);
        }
    }
}

TEST(TranscriptHistoryItemTest, WordsAreSeparatedOnlyBySpaces)
{
    const std::pair<const char *, qint64> cases[] = {
        { "", 0 },
        { "   ", 0 },
        { "one", 1 },
        { " two  words ", 2 },
        { "line\nbreak", 1 },
        { "tab\tbetween", 1 },
        { "a b\nc d", 3 },
    };
    // Only the space character splits words. A line break or tab joins its neighbours, so "a b\nc
    // d" counts "a", "b\nc" and "d", three words.
    for (const auto &[text, words] : cases)
        EXPECT_EQ(TranscriptHistoryItem::wordCount(QString::fromUtf8(text)), words) << text;
}
