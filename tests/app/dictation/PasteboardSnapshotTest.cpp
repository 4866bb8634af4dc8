// SPDX-License-Identifier: MIT
#include "app/dictation/PasteboardSnapshot.h"
#include "app/dictation/AppState.h"
#include "fakes/AppStateHarness.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

const QString html = QStringLiteral("text/html");
const QString png = QStringLiteral("image/png");

// Text and an image, the text offered in two types, as a browser copy would leave.
std::vector<PasteboardItemData> richClipboard()
{
    // The first item offers text in two types and the second holds only bytes. A restore has to
    // bring back both items with every type.
    return {
        { { Pasteboard::plainTextType, "hello" }, { html, "<b>hello</b>" } },
        { { png, QByteArray("\x89PNG\r\n\x1a\n\0\0", 10) } },
    };
}

bool restoreDone(const AppState &app)
{
    // The result is false if the restore is still pending when waitUntil gives up, so callers
    // assert on it.
    return waitUntil([&] { return !app.hasPendingClipboardRestore(); });
}

// These are the standard chord's events; the terminal chord in the other tests differs only in the
// third field.
const FakeKeystrokePoster::Event pasteDown { 9, true, 0x100000 };
const FakeKeystrokePoster::Event pasteUp { 9, false, 0x100000 };

} // namespace

TEST(PasteboardSnapshotTest, SavesEveryReadableTypeAndRestoresThemInOrder)
{
    FakePasteboard pasteboard;
    pasteboard.externalWrite({
        { { Pasteboard::plainTextType, "a" }, { html, "<i>a</i>" }, { png, "secret" } },
        { { png, "only unreadable" } },
        { { html, "<p>b</p>" } },
    });
    pasteboard.unreadableTypes = { png };
    const PasteboardSnapshot snapshot = PasteboardSnapshot::take(pasteboard);
    // The snapshot drops the unreadable png from the first item, and the second item, left with no
    // readable type, is dropped entirely: three items become two.
    ASSERT_EQ(snapshot.items.size(), 2u); // the item with nothing readable is not saved
    EXPECT_EQ(snapshot.items[0].dataByType,
        (PasteboardItemData { { Pasteboard::plainTextType, "a" }, { html, "<i>a</i>" } }));

    pasteboard.unreadableTypes.clear();
    pasteboard.externalCopy(QStringLiteral("other"));
    snapshot.restore(pasteboard);
    // The restore replaces "other" and writes the items in their original order. The png that was
    // unreadable when the snapshot was taken stays absent even though it is readable now.
    EXPECT_EQ(pasteboard.items(),
        (std::vector<PasteboardItemData> {
            { { Pasteboard::plainTextType, "a" }, { html, "<i>a</i>" } }, { { html, "<p>b</p>" } } }));

    // Restoring an empty snapshot clears the pasteboard rather than leaving it untouched.
    PasteboardSnapshot {}.restore(pasteboard);
    EXPECT_TRUE(pasteboard.items().empty());
}

TEST(PasteboardSnapshotTest, PasteWritesTheTextPostsCommandVAndRestoresTheClipboard)
{
    // Both a rich clipboard and an empty one must come back exactly as they were, so `before` is
    // compared after each restore.
    for (const bool emptyClipboard : { false, true }) {
        SCOPED_TRACE(emptyClipboard ? "empty clipboard" : "text and image");
        AppStateHarness h;
        AppState &app = h.create();
        if (!emptyClipboard)
            h.pasteboard.externalWrite(richClipboard());
        const auto before = h.pasteboard.items();
        LogCapture log;

        QElapsedTimer sinceKeys;
        h.keystrokes.onPost = [&] { sinceKeys.start(); };
        ASSERT_TRUE(h.dictate(QStringLiteral("dictated")));
        EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("dictated "));
        EXPECT_EQ(h.keystrokes.events, (std::vector<FakeKeystrokePoster::Event> { pasteDown, pasteUp }));
        ASSERT_TRUE(app.hasPendingClipboardRestore());
        // The count is recorded right after the paste write. When the timer fires, a different
        // count means someone else wrote the clipboard, and the restore is skipped.
        EXPECT_EQ(app.pendingClipboardRestore()->expectedChangeCount, h.pasteboard.changeCount());
        // The restore waits 0.55 s, no less and no more: one single-shot timer of 550 ms.
        const QTimer *timer = app.pendingClipboardRestore()->workItem;
        ASSERT_TRUE(timer);
        EXPECT_TRUE(timer->isSingleShot());
        EXPECT_EQ(timer->interval(), 550);

        ASSERT_TRUE(restoreDone(app));
        // With a 550 ms interval, 5% early is about 522 ms, so 520 is the lowest accepted value.
        EXPECT_GE(sinceKeys.elapsed(), 520); // coarse timers may fire up to 5% early
        EXPECT_EQ(h.pasteboard.items(), before);
        EXPECT_TRUE(log.logged("[Pallex] Clipboard restored after auto-paste"));
        EXPECT_FALSE(
            log.logged("[Pallex] Pasteboard contents were stale after first write, retrying before paste"));
    }
}

TEST(PasteboardSnapshotTest, SecondDictationWithinTheRestoreDelayKeepsTheUsersClipboard)
{
    AppStateHarness h;
    AppState &app = h.create();
    h.pasteboard.externalWrite(richClipboard());
    LogCapture log;

    // The clipboard now holds "first ". A second snapshot taken naively would save that transcript
    // in place of the user's rich clipboard.
    ASSERT_TRUE(h.dictate(QStringLiteral("first")));
    QElapsedTimer sinceFirstPaste;
    sinceFirstPaste.start();
    ASSERT_TRUE(app.hasPendingClipboardRestore());

    // The second recording runs; its text arrives 0.3 s after the first paste, while
    // the pasteboard still holds the first transcript.
    h.transcriber->holdStops = true;
    // holdStops keeps the second transcript back until completeStop, so the test decides when it
    // arrives inside the first restore's 550 ms window.
    auto start = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
    auto stop = app.stopRecording();
    // The result is ignored; this only lets about 300 ms pass after the first paste.
    waitUntil([&] { return sinceFirstPaste.elapsed() >= 300; });
    ASSERT_TRUE(app.hasPendingClipboardRestore()) << "the first restore ran before the second paste";
    h.transcriber->completeStop(QStringLiteral("second"));
    ASSERT_TRUE(waitUntil([&] { return stop.isDone(); }));
    EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("second "));
    // Four events means two pastes, each a key-down and a key-up.
    EXPECT_EQ(h.keystrokes.events.size(), 4u);

    ASSERT_TRUE(restoreDone(app));
    // After both pastes, the user's original rich clipboard comes back, not the first transcript.
    EXPECT_EQ(h.pasteboard.items(), richClipboard());
    // Exactly one restore log line means the two pastes share a single restore rather than each
    // running its own.
    EXPECT_EQ(log.count(Log::Channel::systemLog, "[Pallex] Clipboard restored after auto-paste"), 1);
}

TEST(PasteboardSnapshotTest, AClipboardChangedAfterThePasteIsLeftAlone)
{
    AppStateHarness h;
    AppState &app = h.create();
    h.pasteboard.externalCopy(QStringLiteral("old"));
    LogCapture log;

    // The user copies something within 0.55 s of the paste.
    ASSERT_TRUE(h.dictate(QStringLiteral("one")));
    // The copy changes the count that the pending restore recorded, so the restore must leave this
    // text in place.
    h.pasteboard.externalCopy(QStringLiteral("copied by the user"));
    ASSERT_TRUE(restoreDone(app));
    EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("copied by the user"));
    EXPECT_TRUE(log.logged("[Pallex] Clipboard changed after auto-paste, skipping restore"));

    // A copy from another application between two pastes is what the second one saves.
    ASSERT_TRUE(h.dictate(QStringLiteral("two")));
    h.pasteboard.externalCopy(QStringLiteral("newer"));
    // The third dictation snapshots "newer", the other application's copy, and restores that
    // instead of the older "old".
    ASSERT_TRUE(h.dictate(QStringLiteral("three")));
    ASSERT_TRUE(restoreDone(app));
    EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("newer"));
}

TEST(PasteboardSnapshotTest, CopyFromTheHistoryCancelsThePendingRestore)
{
    AppStateHarness h;
    AppState &app = h.create();
    h.pasteboard.externalCopy(QStringLiteral("old"));
    ASSERT_TRUE(h.dictate(QStringLiteral("dictated")));
    ASSERT_TRUE(app.hasPendingClipboardRestore());

    // An empty string changes nothing, so the restore stays pending.
    app.copyToPasteboard(QString()); // nothing to copy: nothing changes
    EXPECT_TRUE(app.hasPendingClipboardRestore());

    LogCapture log;
    app.copyToPasteboard(QStringLiteral("from the history"));
    EXPECT_FALSE(app.hasPendingClipboardRestore());
    // 650 ms is past the 550 ms delay, so a restore that was merely hidden would have run by now.
    spinFor(650ms);
    EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("from the history"));
    // An empty log shows the cancelled restore neither ran nor logged a skip.
    EXPECT_TRUE(log.lines.empty());
}

TEST(PasteboardSnapshotTest, StaleOrRefusedWritesStillPasteAndRestore)
{
    {
        SCOPED_TRACE("the first write does not take");
        AppStateHarness h;
        AppState &app = h.create();
        h.pasteboard.externalCopy(QStringLiteral("old"));
        // One dropped string write makes the first write stale. The operations show the
        // clear-and-write pair repeated before the paste keystroke.
        h.pasteboard.dropStringWrites = 1;
        LogCapture log;
        ASSERT_TRUE(h.dictate(QStringLiteral("retry")));
        EXPECT_TRUE(
            log.logged("[Pallex] Pasteboard contents were stale after first write, retrying before paste"));
        EXPECT_EQ(h.pasteboard.operations,
            (std::vector<std::string> { "clear", "writeString retry ", "clear", "writeString retry " }));
        EXPECT_EQ(h.keystrokes.events.size(), 2u);
        // The restore compares against the count after the second write.
        ASSERT_TRUE(restoreDone(app));
        EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("old"));
    }
    {
        SCOPED_TRACE("writing the string object is refused");
        AppStateHarness h;
        h.create();
        // Even when the string object is refused, the text still reaches the pasteboard, and this
        // path does not count as a stale write.
        h.pasteboard.refuseWriteString = true;
        LogCapture log;
        ASSERT_TRUE(h.dictate(QStringLiteral("plain")));
        EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("plain "));
        EXPECT_FALSE(
            log.logged("[Pallex] Pasteboard contents were stale after first write, retrying before paste"));
    }
    {
        SCOPED_TRACE("the key-down event cannot be created");
        AppStateHarness h;
        AppState &app = h.create();
        // The key-up is still posted when the key-down cannot be made, and the restore is still
        // scheduled.
        h.keystrokes.failKeyDown = true;
        ASSERT_TRUE(h.dictate(QStringLiteral("keys")));
        EXPECT_EQ(h.keystrokes.events, (std::vector<FakeKeystrokePoster::Event> { pasteUp }));
        EXPECT_TRUE(app.hasPendingClipboardRestore());
    }
}

TEST(PasteboardSnapshotTest, WhereNoKeyReachesTheFocusedWindowTheTextStaysOnTheClipboard)
{
    AppStateHarness h;
    AppState &app = h.create();
    h.pasteboard.externalWrite(richClipboard());
    // When keys cannot reach the focused window, no restore is scheduled, so the transcript is
    // still on the clipboard after 700 ms, past the 550 ms delay.
    h.keystrokes.reachesFocusedWindow = false;
    LogCapture log;
    ASSERT_TRUE(h.dictate(QStringLiteral("kept")));
    EXPECT_FALSE(app.hasPendingClipboardRestore());
    spinFor(700ms);
    EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("kept "));
    EXPECT_TRUE(log.logged("[Pallex] The paste keystroke cannot reach the focused window; the transcript "
                           "stays on the clipboard"));
}
