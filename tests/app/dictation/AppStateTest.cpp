// SPDX-License-Identifier: MIT
#include "app/dictation/AppState.h"
#include "app/shortcut/GlobalHotkeyManager.h"
#include "app/support/NotificationCenter.h"
#include "app/transcription/TranscriptionError.h"
#include "fakes/AppStateHarness.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <regex>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

// Shorthands for the two log channels LogCapture keeps apart; out is the one the line counts below
// look at.
constexpr auto out = Log::Channel::standardOutput;
constexpr auto sys = Log::Channel::systemLog;

// Wraps a TranscriptionError as an exception_ptr, the form in which the fake transcriber takes its
// start and stop errors.
std::exception_ptr error(const TranscriptionError &e)
{
    return std::make_exception_ptr(e);
}

// Records the three dictation flags at every change, as "S R P" with 0/1 digits.
struct FlagTrace {
    std::vector<std::string> states;
    // Each of the three change signals records a snapshot of all three flags. Each bool becomes a
    // digit, so "010" means recording, neither starting nor processing.
    explicit FlagTrace(AppState &app)
    {
        auto record = [this, &app] {
            states.push_back(std::to_string(app.isStartingRecording()) + std::to_string(app.isRecording())
                + std::to_string(app.isProcessing()));
        };
        QObject::connect(&app, &AppState::isStartingRecordingChanged, record);
        QObject::connect(&app, &AppState::isRecordingChanged, record);
        QObject::connect(&app, &AppState::isProcessingChanged, record);
    }
};

} // namespace

// The store is seeded before AppState exists: two keys that construction must delete, and one mic
// selection that it must keep. A store with no shortcut keys must yield code 0, modifier mask
// 0x80000, device flags 0x40 and a modifier-only shortcut.
TEST(AppStateTest, FreshStoreGivesTheRightOptionShortcutAndDropsObsoleteKeys)
{
    AppStateHarness h;
    h.store->setString("geminiApiKey", QStringLiteral("secret"));
    h.store->setBool("autoPaste", true);
    h.store->setString(PreferenceKeys::selectedMicUID, QStringLiteral("usb-1"));
    AppState &app = h.create();

    EXPECT_EQ(app.hotkeyCode(), 0);
    EXPECT_EQ(app.hotkeyModifierRaw(), 0x80000);
    EXPECT_EQ(app.hotkeyDeviceFlags(), 0x40);
    EXPECT_TRUE(app.isModifierOnlyHotkey());
    EXPECT_EQ(app.totalWordsTranscribed(), 0);
    EXPECT_TRUE(app.transcriptHistory().isEmpty());
    EXPECT_FALSE(app.isRecording() || app.isStartingRecording() || app.isProcessing());
    EXPECT_FALSE(app.error());
    EXPECT_FALSE(h.store->contains("geminiApiKey"));
    EXPECT_FALSE(h.store->contains("autoPaste"));
    EXPECT_EQ(app.selectedMicUID(), QStringLiteral("usb-1"));
}

// The observer reads the store from inside the hotkeyChanged notification. So each recorded string
// shows that the setter wrote its key before posting, and the four entries show one post per
// setter.
TEST(AppStateTest, EachShortcutSetterPostsHotkeyChangedAfterTheStoreIsWritten)
{
    AppStateHarness h;
    AppState &app = h.create();
    QObject context;
    std::vector<std::string> seen;
    NotificationCenter::defaultCenter().addObserver(
        Notifications::hotkeyChanged, &context, [&](const Notification &) {
            // Each reconfiguration reads whatever has been stored by then.
            seen.push_back(std::to_string(h.store->integer(PreferenceKeys::hotkeyCode)) + "/"
                + std::to_string(h.store->integer(PreferenceKeys::hotkeyModifierRaw)) + "/"
                + std::to_string(h.store->boolean(PreferenceKeys::isModifierOnlyHotkey)) + "/"
                + std::to_string(h.store->integer(PreferenceKeys::hotkeyDeviceFlags)));
        });
    QSignalSpy codeChanged(&app, &AppState::hotkeyCodeChanged);

    app.setHotkeyCode(49);
    app.setHotkeyModifierRaw(0x100000);
    app.setModifierOnlyHotkey(false);
    app.setHotkeyDeviceFlags(0);

    // Fields are code/modifier/modifier-only/device flags. 524288 is 0x80000 and 1048576 is
    // 0x100000, so each entry differs from the one before only in the value its setter just wrote.
    EXPECT_EQ(seen,
        (std::vector<std::string> {
            "49/524288/1/64", "49/1048576/1/64", "49/1048576/0/64", "49/1048576/0/0" }));
    // Only setHotkeyCode emits hotkeyCodeChanged. restart() builds a new AppState over the same
    // store, which shows the code persisted.
    EXPECT_EQ(codeChanged.count(), 1);
    EXPECT_EQ(h.restart().hotkeyCode(), 49);
}

// With the model unloaded and failed, startRecording finishes at once. It sets a fixed error text
// and emits recordingRefused with the transcriber's own failure message. It plays no cue, calls no
// recorder and logs nothing.
TEST(AppStateTest, StartAfterAFailedModelLoadOnlySetsTheErrorAndSaysWhy)
{
    AppStateHarness h;
    AppState &app = h.create();
    app.setModelLoaded(false);
    h.transcriber->modelLoaded = false;
    h.transcriber->modelFailure = QStringLiteral("Couldn’t load speech model");
    QSignalSpy refused(&app, &AppState::recordingRefused);
    LogCapture log;
    auto task = app.startRecording();
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(app.error(), QStringLiteral("Model not loaded yet"));
    ASSERT_EQ(refused.count(), 1);
    EXPECT_EQ(refused[0][0].toString(), QStringLiteral("Couldn’t load speech model"));
    EXPECT_FALSE(app.isStartingRecording());
    EXPECT_TRUE(h.player.played.empty());
    EXPECT_EQ(h.transcriber->startCalls, 0);
    EXPECT_TRUE(log.lines.empty());
}

// An unloaded model with no failure message does not block. The recording starts, and text that
// arrives after setModelLoaded(true) is still pasted with its trailing space.
TEST(AppStateTest, StartWhileTheModelIsOnItsWayRecordsAndTheTextFollows)
{
    AppStateHarness h;
    AppState &app = h.create();
    app.setModelLoaded(false);
    h.transcriber->modelLoaded = false;
    h.transcriber->holdStops = true;
    QSignalSpy refused(&app, &AppState::recordingRefused);
    auto start = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
    EXPECT_TRUE(app.isRecording());
    EXPECT_FALSE(app.error());
    EXPECT_EQ(refused.count(), 0);
    auto stop = app.stopRecording();
    // The model arrives while the recording waits for its transcription.
    app.setModelLoaded(true);
    h.transcriber->completeStop(QStringLiteral("late text"));
    ASSERT_TRUE(waitUntil([&] { return stop.isDone(); }));
    EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("late text "));
}

TEST(AppStateTest, WholeDictationRunsCueRecorderTranscriptionHistoryAndPasteInOrder)
{
    AppStateHarness h;
    h.store->setBool(PreferenceKeys::logTranscripts, true);
    AppState &app = h.create();
    std::vector<std::string> trace;
    QElapsedTimer sinceCue;
    qint64 cueToRecorder = -1;
    // The timer starts at the start cue, so cueToRecorder measures how long the recorder start
    // follows it.
    h.player.onPlay = [&](const QString &name) {
        trace.push_back("sound " + name.toStdString());
        if (name == QLatin1String("Pop"))
            sinceCue.start();
    };
    h.transcriber->onCall = [&](const char *what) {
        trace.push_back(std::string("recorder ") + what);
        if (std::string(what) == "start")
            cueToRecorder = sinceCue.elapsed();
    };
    // What the file holds when the keystroke goes out: the dictation's entry and word count
    // are written after it, in one write.
    const auto fileState = [&] {
        // A second PreferenceStore on the same path sees what is on disk, not what the live store
        // holds in memory.
        const PreferenceStore onDisk(h.store->path());
        return std::to_string(onDisk.integer(PreferenceKeys::totalWordsTranscribed)) + "/"
            + (onDisk.data(PreferenceKeys::transcriptHistory) ? "history" : "none");
    };
    std::vector<std::string> fileAtKeys;
    h.keystrokes.onPost = [&] {
        trace.push_back("key");
        fileAtKeys.push_back(fileState());
    };
    FlagTrace flags(app);
    LogCapture log;
    h.workspace.frontmost = QStringLiteral("Terminal");

    ASSERT_TRUE(h.dictate(QStringLiteral(" Hello  world.")));
    // Both keystrokes (key down and key up) see "0/none": the history entry and the word count
    // reach disk only after the paste, and together.
    EXPECT_EQ(fileAtKeys, (std::vector<std::string> { "0/none", "0/none" }));
    EXPECT_EQ(fileState(), "2/history");

    EXPECT_EQ(trace,
        (std::vector<std::string> {
            "sound Pop", "recorder start", "sound Blow", "recorder stop", "key", "key" }));
    // The recorder must start at least the 50 ms start pause after the start cue.
    EXPECT_GE(cueToRecorder, 50);
    // The flags go starting, idle, recording, idle, processing, idle. Each flag clears before the
    // next one sets, so no snapshot has two flags on.
    EXPECT_EQ(flags.states, (std::vector<std::string> { "100", "000", "010", "000", "001", "000" }));
    EXPECT_EQ(app.currentTranscript(), QStringLiteral(" Hello  world."));
    // The current transcript keeps the engine text as is. The processed one gains one trailing
    // space and the history entry is trimmed, yet the doubled inner space survives in all three.
    EXPECT_EQ(app.processedTranscript(), QStringLiteral(" Hello  world. "));
    EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral(" Hello  world. "));
    ASSERT_EQ(app.transcriptHistory().size(), 1);
    EXPECT_EQ(app.transcriptHistory()[0].text, QStringLiteral("Hello  world."));
    EXPECT_EQ(app.transcriptHistory()[0].appName, QStringLiteral("Terminal"));
    // " Hello  world." counts as 2 words, so a run of spaces counts as one separator.
    EXPECT_EQ(app.totalWordsTranscribed(), 2);
    EXPECT_FALSE(app.error());
    // With transcript logging on, the line shows the text followed by "..."; here the text's own
    // final period makes four dots.
    EXPECT_TRUE(log.printed("[Pallex] Transcription complete:  Hello  world...."));
    EXPECT_TRUE(log.printed("[Pallex] Auto-pasting transcript..."));
}

TEST(AppStateTest, TextEndingsDecideTheTrailingSpaceHistoryAndPaste)
{
    struct Case {
        const char *name;
        QString transcript;
        // An empty QString stands for nothing pasted or nothing stored; words is the expected word
        // total after this single dictation.
        QString pasted; // "" when nothing is pasted
        QString stored; // "" when nothing enters the history
        qint64 words;
        std::string debugLine;
    };
    // The cases show these rules. A space is appended only when the text does not already end in
    // one. Whitespace-only text is pasted as is but kept out of the history. Empty text pastes
    // nothing. The log shows at most the first 50 characters and then "...", so 60 x's log as 50.
    const Case cases[] = {
        { "one word", QStringLiteral("Hello"), QStringLiteral("Hello "), QStringLiteral("Hello"), 1,
            "[Pallex] Transcription complete: Hello..." },
        { "ends with a space", QStringLiteral("Hello there "), QStringLiteral("Hello there "),
            QStringLiteral("Hello there"), 2, "[Pallex] Transcription complete: Hello there ..." },
        { "only spaces", QStringLiteral("   "), QStringLiteral("   "), QString(), 0,
            "[Pallex] Transcription complete:    ..." },
        { "nothing recognised", QString(), QString(), QString(), 0, "[Pallex] Transcription complete: ..." },
        { "ten characters", QStringLiteral("0123456789"), QStringLiteral("0123456789 "),
            QStringLiteral("0123456789"), 1, "[Pallex] Transcription complete: 0123456789..." },
        { "long text is cut at 50 characters", QString(60, QLatin1Char('x')),
            QString(60, QLatin1Char('x')) + ' ', QString(60, QLatin1Char('x')), 1,
            "[Pallex] Transcription complete: " + std::string(50, 'x') + "..." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.store->setBool(PreferenceKeys::logTranscripts, true);
        AppState &app = h.create();
        LogCapture log;
        ASSERT_TRUE(h.dictate(c.transcript));
        EXPECT_TRUE(log.printed(c.debugLine));
        EXPECT_EQ(app.processedTranscript(), c.pasted);
        EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType).value_or(QString()), c.pasted);
        // A paste posts exactly two key events, and none are posted when nothing is pasted; the
        // auto-paste log line follows the same rule.
        EXPECT_EQ(h.keystrokes.events.size(), c.pasted.isEmpty() ? 0u : 2u);
        EXPECT_EQ(log.printed("[Pallex] Auto-pasting transcript..."), !c.pasted.isEmpty());
        EXPECT_EQ(app.transcriptHistory().size(), c.stored.isEmpty() ? 0 : 1);
        if (!c.stored.isEmpty()) {
            EXPECT_EQ(app.transcriptHistory()[0].text, c.stored);
        }
        EXPECT_EQ(app.totalWordsTranscribed(), c.words);
        EXPECT_FALSE(app.isProcessing());
    }
}

TEST(AppStateTest, TheLogHasATranscriptsLengthUnlessTranscriptsMayBeLogged)
{
    AppStateHarness h;
    h.create();
    LogCapture log;
    ASSERT_TRUE(h.dictate(QStringLiteral("secret words")));
    // Without logTranscripts only the length is logged ("secret words" is 12 characters), and the
    // loop checks that no line carries the words.
    EXPECT_TRUE(log.printed("[Pallex] Transcription complete (length=12)"));
    for (const auto &line : log.lines)
        EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
    // The preference puts the text back at once.
    h.store->setBool(PreferenceKeys::logTranscripts, true);
    // Cleared so that the second check cannot match a line from the first dictation.
    log.lines.clear();
    ASSERT_TRUE(h.dictate(QStringLiteral("secret words")));
    EXPECT_TRUE(log.printed("[Pallex] Transcription complete: secret words..."));
    h.store->setBool(PreferenceKeys::logTranscripts, false);
}

TEST(AppStateTest, ReplacementsRunBeforeTheSpaceAndCanEmptyTheText)
{
    AppStateHarness h;
    // A stored rule whose replacement is empty turns the whole text into "".
    h.store->setData(PreferenceKeys::vocabularyExact, R"({"um": "", "a p i": "Api"})");
    AppState &app = h.create();

    // "A  P I" matches the rule "a p i" despite the case and the doubled space. The replacement
    // applies only to the processed text; currentTranscript keeps the engine text.
    ASSERT_TRUE(h.dictate(QStringLiteral("the A  P I")));
    EXPECT_EQ(app.processedTranscript(), QStringLiteral("the Api "));
    EXPECT_EQ(app.currentTranscript(), QStringLiteral("the A  P I"));

    // "um" maps to "", so the processed text is empty. Nothing is pasted and no entry is added:
    // the key count and the history size stay at the first dictation's.
    ASSERT_TRUE(h.dictate(QStringLiteral("um")));
    EXPECT_EQ(app.processedTranscript(), QString());
    EXPECT_EQ(h.keystrokes.events.size(), 2u); // only the first dictation pasted
    EXPECT_EQ(app.transcriptHistory().size(), 1);
}

TEST(AppStateTest, ReleaseDuringTheStartPauseStopsAsSoonAsTheRecorderRuns)
{
    AppStateHarness h;
    AppState &app = h.create();
    LogCapture log;
    h.transcriber->texts.push_back(QStringLiteral("early release"));

    auto start = app.startRecording();
    ASSERT_TRUE(app.isStartingRecording());
    // A stop during the 50 ms start pause returns at once. It only sets stopRequestedWhileStarting
    // and logs; the recorder is not stopped yet.
    auto stop = app.stopRecording(); // inside the 50 ms pause
    EXPECT_TRUE(stop.isDone());
    EXPECT_TRUE(app.stopRequestedWhileStarting());
    EXPECT_TRUE(log.logged("[Pallex] Recording stop requested before recorder finished starting"));
    EXPECT_EQ(h.transcriber->stopCalls, 0);

    // The pending stop runs as soon as the recorder is up, so the start task ends only after the
    // whole dictation: stopped, stored, pasted, and every flag cleared.
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
    // startRecording returned only after the whole dictation.
    EXPECT_TRUE(log.logged("[Pallex] Stop was requested while recorder was starting - stopping immediately"));
    EXPECT_EQ(h.transcriber->stopCalls, 1);
    EXPECT_EQ(app.transcriptHistory().size(), 1);
    EXPECT_EQ(h.keystrokes.events.size(), 2u);
    EXPECT_FALSE(app.stopRequestedWhileStarting() || app.isRecording() || app.isStartingRecording()
        || app.isProcessing());
}

TEST(AppStateTest, ReleaseBeforeTheRecorderConfirmsIsCarriedToTheEndOfTheStart)
{
    AppStateHarness h;
    AppState &app = h.create();
    h.transcriber->holdStarts = true;
    h.transcriber->texts.push_back(QStringLiteral("late"));
    FlagTrace flags(app);

    // The recorder start is held, so the stop arrives after the pause but before the recorder
    // confirms. The flag trace must still match a normal dictation, with the carried stop running
    // after "010".
    auto start = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return h.transcriber->waitingStarts() == 1; }));
    auto stop = app.stopRecording();
    EXPECT_TRUE(stop.isDone());
    EXPECT_TRUE(app.isStartingRecording());

    h.transcriber->completeStart();
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
    EXPECT_EQ(flags.states, (std::vector<std::string> { "100", "000", "010", "000", "001", "000" }));
    EXPECT_EQ(app.processedTranscript(), QStringLiteral("late "));
}

TEST(AppStateTest, RecorderStartFailureClearsEveryStartFlagAndDropsThePendingStop)
{
    AppStateHarness h;
    AppState &app = h.create();
    h.transcriber->holdStarts = true;
    LogCapture log;

    auto start = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return h.transcriber->waitingStarts() == 1; }));
    auto stop = app.stopRecording();
    ASSERT_TRUE(app.stopRequestedWhileStarting());
    // Start fails while a stop is pending. All start flags clear, and the pending stop is dropped
    // (stopCalls stays 0). The error is the failure's localizedDescription, and the start cue has
    // already played by then.
    h.transcriber->completeStart(error(TranscriptionError::microphonePermissionDenied()));
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));

    EXPECT_FALSE(app.isStartingRecording() || app.isRecording() || app.stopRequestedWhileStarting());
    EXPECT_EQ(app.error(), TranscriptionError::microphonePermissionDenied().localizedDescription());
    EXPECT_TRUE(log.printed("[Pallex] Failed to start recording: microphonePermissionDenied"));
    EXPECT_EQ(h.transcriber->stopCalls, 0);
    EXPECT_EQ(h.player.played, (std::vector<QString> { QStringLiteral("Pop") })); // the cue had played

    // The next press starts afresh and clears the error.
    h.transcriber->holdStarts = false;
    ASSERT_TRUE(h.dictate(QStringLiteral("again")));
    EXPECT_FALSE(app.error());

    // A recorder that fails at once, before it ever waits: only the handling line.
    h.transcriber->startError = error(TranscriptionError::microphonePermissionDenied());
    // startError makes the recorder fail without being held. The count is 2 because the earlier
    // failure's line is still in this capture; no "Unhandled error" line appears, so each failure
    // is reported once.
    auto failsAtOnce = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return failsAtOnce.isDone(); }));
    EXPECT_EQ(log.count(out, "[Pallex] Failed to start recording: microphonePermissionDenied"), 2);
    for (const auto &line : log.texts())
        EXPECT_EQ(line.find("Unhandled error"), std::string::npos) << line;
}

TEST(AppStateTest, StopFailureReportsTheErrorAndPastesNothing)
{
    AppStateHarness h;
    AppState &app = h.create();
    // The stop fails at once. The error text embeds the failure's message, processing clears, and
    // nothing reaches the history or the keystrokes.
    h.transcriber->stopError
        = error(TranscriptionError::transcriptionFailed(QStringLiteral("engine \"busy\"")));
    LogCapture log;
    ASSERT_TRUE(h.dictate(QStringLiteral("unused")));
    EXPECT_TRUE(log.printed(R"([Pallex] Error stopping recording: transcriptionFailed("engine \"busy\""))"));
    EXPECT_EQ(app.error(), QStringLiteral("Transcription failed: engine \"busy\""));
    EXPECT_FALSE(app.isProcessing());
    EXPECT_TRUE(app.transcriptHistory().isEmpty());
    EXPECT_TRUE(h.keystrokes.events.empty());
    // The stop failed at once; its handling line is the only report.
    for (const auto &line : log.texts())
        EXPECT_EQ(line.find("Unhandled error"), std::string::npos) << line;
}

TEST(AppStateTest, GuardsIgnoreADoubleStartAndAStopWhileIdle)
{
    AppStateHarness h;
    AppState &app = h.create();
    LogCapture log;
    // A stop while idle only logs.
    auto idleStop = app.stopRecording();
    EXPECT_TRUE(log.printed("[Pallex] Not recording, ignoring stop request"));

    auto first = app.startRecording();
    // A second start while the first is still starting is refused at once. So is a third start
    // once the first is recording, so the recorder is started only once.
    auto second = app.startRecording();
    EXPECT_TRUE(second.isDone());
    EXPECT_TRUE(log.printed("[Pallex] Already recording, ignoring start request"));
    ASSERT_TRUE(waitUntil([&] { return first.isDone(); }));
    auto third = app.startRecording();
    EXPECT_EQ(log.count(out, "[Pallex] Already recording, ignoring start request"), 2);
    EXPECT_EQ(h.transcriber->startCalls, 1);
}

TEST(AppStateTest, NewRecordingStartsWhileThePreviousOneIsStillProcessed)
{
    AppStateHarness h;
    AppState &app = h.create();
    h.transcriber->holdStops = true;
    h.workspace.frontmost = QStringLiteral("Mail");

    // With stops held, the first recording stays processing while the second starts. Recording and
    // processing are independent flags, and both are on at once.
    auto start1 = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start1.isDone(); }));
    auto stop1 = app.stopRecording();
    ASSERT_TRUE(app.isProcessing());

    auto start2 = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start2.isDone(); }));
    EXPECT_TRUE(app.isRecording());
    EXPECT_TRUE(app.isProcessing());
    EXPECT_EQ(h.transcriber->startCalls, 2);

    // The first text arrives while the second recording runs; the focus moved meanwhile.
    h.workspace.frontmost = QStringLiteral("Notes");
    // The app name in the history is read when the text arrives, not at the start: "Notes", not
    // "Mail". With no frontmost app it becomes "Unknown".
    h.transcriber->completeStop(QStringLiteral("first"));
    ASSERT_TRUE(waitUntil([&] { return stop1.isDone(); }));
    EXPECT_EQ(app.processedTranscript(), QStringLiteral("first "));
    EXPECT_FALSE(app.isProcessing());
    EXPECT_TRUE(app.isRecording());
    ASSERT_EQ(app.transcriptHistory().size(), 1);
    EXPECT_EQ(app.transcriptHistory()[0].appName, QStringLiteral("Notes"));

    auto stop2 = app.stopRecording();
    h.workspace.frontmost = std::nullopt;
    h.transcriber->completeStop(QStringLiteral("second"));
    ASSERT_TRUE(waitUntil([&] { return stop2.isDone(); }));
    EXPECT_EQ(app.transcriptHistory()[0].appName, QStringLiteral("Unknown"));
    EXPECT_EQ(h.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("second "));
}

TEST(AppStateTest, DictationsReachTheHistoryAndThePasteInTheOrderTheyWereSpoken)
{
    AppStateHarness h;
    AppState &app = h.create();
    h.transcriber->holdStops = true;
    std::vector<QString> pasted;
    // Records the pasteboard only on key-down events, so each paste adds one entry.
    h.keystrokes.onPost = [&] {
        if (h.keystrokes.events.back().keyDown)
            pasted.push_back(h.pasteboard.string(Pasteboard::plainTextType).value_or(QString()));
    };

    auto start1 = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start1.isDone(); }));
    auto stop1 = app.stopRecording();
    auto start2 = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start2.isDone(); }));
    auto stop2 = app.stopRecording();
    ASSERT_EQ(h.transcriber->waitingStops(), 2);

    // The second text comes first (the first recording's transcription was retried):
    // it waits for the first.
    h.transcriber->completeStop(QStringLiteral("second"), 1);
    spinFor(200ms);
    EXPECT_FALSE(stop2.isDone());
    EXPECT_TRUE(app.isProcessing());
    EXPECT_TRUE(pasted.empty());
    h.transcriber->completeStop(QStringLiteral("first"));
    ASSERT_TRUE(waitUntil([&] { return stop1.isDone() && stop2.isDone(); }));
    EXPECT_EQ(pasted, (std::vector<QString> { QStringLiteral("first "), QStringLiteral("second ") }));
    ASSERT_EQ(app.transcriptHistory().size(), 2);
    // The history lists the newest first, so "second" sits at index 0 even though "first" was
    // pasted first.
    EXPECT_EQ(app.transcriptHistory()[0].text, QStringLiteral("second"));
    EXPECT_EQ(app.transcriptHistory()[1].text, QStringLiteral("first"));
    EXPECT_FALSE(app.isProcessing());
}

TEST(AppStateTest, ForceStopClearsTheHeldShortcutAndAlwaysAnnouncesTheEnd)
{
    AppStateHarness h;
    AppState &app = h.create();
    QObject context;
    std::vector<QVariant> announced;
    NotificationCenter::defaultCenter().addObserver(Notifications::recordingStateChanged, &context,
        [&](const Notification &n) { announced.push_back(n.userInfo.value(Notifications::isRecordingKey)); });
    LogCapture log;
    // Force stop while idle logs its trigger and then takes the normal idle-stop path. It releases
    // the held shortcut once and still posts recordingStateChanged with isRecording false.
    auto idle = app.forceStopRecording();
    ASSERT_TRUE(waitUntil([&] { return idle.isDone(); }));
    EXPECT_EQ(log.texts(),
        (std::vector<std::string> {
            "[Pallex] Force stop recording triggered", "[Pallex] Not recording, ignoring stop request" }));
    EXPECT_EQ(announced, (std::vector<QVariant> { false }));
    EXPECT_EQ(h.hotkey.releaseHeldCalls, 1);

    // While recording it runs the whole stop before announcing.
    h.transcriber->texts.push_back(QStringLiteral("forced"));
    auto start = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
    // While recording, the announcement comes only after the full stop, so by then the history
    // already holds the entry.
    auto forced = app.forceStopRecording();
    ASSERT_TRUE(waitUntil([&] { return forced.isDone(); }));
    EXPECT_EQ(announced.size(), 2u);
    EXPECT_EQ(app.transcriptHistory().size(), 1);
}

TEST(AppStateTest, SoundCuesFollowTheStoredSwitch)
{
    AppStateHarness h;
    h.create();
    ASSERT_TRUE(h.dictate(QStringLiteral("loud")));
    EXPECT_EQ(h.player.played, (std::vector<QString> { QStringLiteral("Pop"), QStringLiteral("Blow") }));

    // The switch persists across restart(). While it is off, a dictation plays no cue, so played
    // keeps only the first dictation's two.
    h.sounds->setEnabled(false);
    h.restart();
    EXPECT_FALSE(h.sounds->isEnabled());
    ASSERT_TRUE(h.dictate(QStringLiteral("quiet")));
    EXPECT_EQ(h.player.played, (std::vector<QString> { QStringLiteral("Pop"), QStringLiteral("Blow") }));

    // Switched on again: the start cue at the start, the stop cue at the stop.
    h.sounds->setEnabled(true);
    AppState &app = h.restart();
    h.transcriber->holdStops = true;
    auto start = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
    // Once on again, Pop plays by the time the start completes. Blow plays as soon as
    // stopRecording is called, before any transcription arrives.
    EXPECT_EQ(h.player.played.back(), QStringLiteral("Pop"));
    auto stop = app.stopRecording();
    EXPECT_EQ(h.player.played.back(), QStringLiteral("Blow"));
    h.transcriber->completeStop(QStringLiteral("again"));
    ASSERT_TRUE(waitUntil([&] { return stop.isDone(); }));
    EXPECT_EQ(h.player.played.size(), 4u);
}

TEST(AppStateTest, StartingADictationClearsBothTranscripts)
{
    AppStateHarness h;
    h.store->setData(PreferenceKeys::vocabularyExact, R"({"a p i": "Api"})");
    AppState &app = h.create();
    ASSERT_TRUE(h.dictate(QStringLiteral("the a p i")));
    ASSERT_EQ(app.currentTranscript(), QStringLiteral("the a p i"));
    ASSERT_EQ(app.processedTranscript(), QStringLiteral("the Api "));

    h.transcriber->holdStops = true;
    auto start = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
    EXPECT_TRUE(app.isRecording());
    // Starting a dictation empties both the raw transcript and the processed one left by the
    // previous dictation.
    EXPECT_EQ(app.currentTranscript(), QString());
    EXPECT_EQ(app.processedTranscript(), QString());
    auto stop = app.stopRecording();
    h.transcriber->completeStop(QStringLiteral("next"));
    ASSERT_TRUE(waitUntil([&] { return stop.isDone(); }));
}

TEST(AppStateTest, InputDevicesAreSortedAndTheSelectionAppliedAtEachStart)
{
    AppStateHarness h;
    h.audioDevices.listing.devices = {
        { 7, QStringLiteral("usb-7"), QStringLiteral("USB \"Pro\""), false },
        { 3, QStringLiteral("int-3"), QStringLiteral("Internal Mic"), true },
        { 2, QStringLiteral("aux-2"), QStringLiteral("Aux"), false },
        { 4, QStringLiteral("int-4"), QStringLiteral("Headset Jack"), true },
    };
    h.audioDevices.defaultInput = 7;
    LogCapture log;
    AppState &app = h.create();
    std::vector<std::uint32_t> order;
    for (const auto &device : app.availableInputDevices())
        order.push_back(device.id);
    // The expected order fits built-in devices first, each group sorted by name: Headset Jack,
    // Internal Mic, then Aux, USB. The default input (7) is not placed first.
    EXPECT_EQ(order, (std::vector<std::uint32_t> { 4, 3, 2, 7 }));
    EXPECT_TRUE(log.logged(
        R"([Pallex] Found 4 input devices: ["Headset Jack", "Internal Mic", "Aux", "USB \"Pro\""])"));
    // Construction never sets the input device; the selection is applied at each dictation start.
    EXPECT_TRUE(h.audioDevices.setCalls.empty()); // construction leaves the default input alone
    EXPECT_EQ(app.selectedMicDisplayName(), QStringLiteral("Built-in Mic (Auto)"));

    // "builtin_auto": the first built-in device of the sorted list.
    ASSERT_TRUE(h.dictate(QStringLiteral("one")));
    // The default "builtin_auto" picks 4, the first built-in device of the sorted list. The second
    // dictation finds 4 already the default and skips the set.
    EXPECT_EQ(h.audioDevices.setCalls, (std::vector<std::uint32_t> { 4 }));
    EXPECT_TRUE(log.logged("[Pallex] ✓ Set input device (ID: 4)"));
    ASSERT_TRUE(h.dictate(QStringLiteral("two")));
    EXPECT_TRUE(log.logged("[Pallex] Default input already correct (ID: 4), skipping"));
    EXPECT_EQ(h.audioDevices.setCalls.size(), 1u);

    // A chosen device that goes away, then comes back.
    app.setSelectedMicUID(QStringLiteral("usb-7"));
    EXPECT_EQ(app.selectedMicDisplayName(), QStringLiteral("USB \"Pro\""));
    // Removes device 7 and signals a change. AppState refreshes, logs that the selected device is
    // gone and shows "Unknown". Adding 7 back re-applies it on the change itself, with no
    // dictation.
    h.audioDevices.listing.devices.erase(h.audioDevices.listing.devices.begin());
    h.audioDevices.change();
    EXPECT_TRUE(log.logged("[Pallex] Audio devices changed, refreshing and re-applying selected input"));
    EXPECT_TRUE(log.logged("[Pallex] ⚠️ Selected device not found (UID: usb-7), using system default"));
    EXPECT_EQ(app.selectedMicDisplayName(), QStringLiteral("Unknown"));
    h.audioDevices.listing.devices.push_back({ 7, QStringLiteral("usb-7"), QStringLiteral("USB"), false });
    h.audioDevices.change();
    EXPECT_EQ(h.audioDevices.setCalls, (std::vector<std::uint32_t> { 4, 7 }));

    // "system_default" never touches the default input; a failed listing keeps the list.
    app.setSelectedMicUID(QStringLiteral("system_default"));
    // A failed listing (status -50) keeps the previous four devices. "system_default" makes no set
    // call, so setCalls stays at 2.
    h.audioDevices.listing.ok = false;
    h.audioDevices.listing.status = -50;
    h.audioDevices.change();
    EXPECT_TRUE(log.logged("[Pallex] Failed to get audio devices: -50"));
    EXPECT_TRUE(log.logged("[Pallex] Using system default input device"));
    EXPECT_EQ(app.availableInputDevices().size(), 4u);
    EXPECT_EQ(h.audioDevices.setCalls.size(), 2u);
    EXPECT_EQ(app.selectedMicDisplayName(), QStringLiteral("System Default"));
}

TEST(AppStateTest, EachPastedDictationLogsTheTimeFromTheReleaseToTheKeystroke)
{
    AppStateHarness h;
    AppState &app = h.create();
    h.transcriber->engineDuration = 12ms;
    LogCapture log;
    // Matches the timing line: key release to keystroke in ms, then the engine time and its share
    // in percent.
    const std::regex timing(
        R"(\[Pallex\] Dictation timing: key release to paste keystroke (\d+) ms, engine (\d+) ms \(\d+%\))");
    // (release to keystroke, engine) of every timing line, in milliseconds.
    const auto timingLines = [&] {
        std::vector<std::pair<int, int>> found;
        for (const auto &text : log.texts())
            if (std::smatch match; std::regex_match(text, match, timing))
                found.emplace_back(std::stoi(match[1]), std::stoi(match[2]));
        return found;
    };

    ASSERT_TRUE(h.dictate(QStringLiteral("Hello")));
    auto lines = timingLines();
    ASSERT_EQ(lines.size(), 1u);
    // The paste waits 40 ms for the pasteboard before the keystroke.
    EXPECT_GE(lines[0].first, 40);
    EXPECT_EQ(lines[0].second, 12);

    // A release during the start counts from the release, not from the delayed stop.
    h.transcriber->holdStarts = true;
    h.transcriber->texts.push_back(QStringLiteral("again"));
    auto start = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return h.transcriber->waitingStarts() == 1; }));
    auto early = app.stopRecording();
    // 150 ms of waiting after the release plus the 40 ms paste delay gives at least 190 ms. That
    // shows the timing starts at the release, not at the delayed stop.
    spinFor(150ms);
    h.transcriber->completeStart();
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
    lines = timingLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_GE(lines[1].first, 190);

    // Nothing pasted, no timing.
    h.transcriber->holdStarts = false;
    // Empty text pastes nothing, so no timing line is added.
    ASSERT_TRUE(h.dictate(QString()));
    EXPECT_EQ(timingLines().size(), 2u);
}

TEST(AppStateTest, ForceStopLeavesARecordingStartedMeanwhileAnnounced)
{
    AppStateHarness h;
    AppState &app = h.create();
    QObject context;
    std::vector<QVariant> announced;
    NotificationCenter::defaultCenter().addObserver(Notifications::recordingStateChanged, &context,
        [&](const Notification &n) { announced.push_back(n.userInfo.value(Notifications::isRecordingKey)); });
    h.transcriber->holdStops = true;
    auto start1 = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start1.isDone(); }));
    // The force stop is still processing when a second recording starts. It completes without
    // announcing anything, because a recording is running by then.
    auto forced = app.forceStopRecording();
    auto start2 = app.startRecording();
    ASSERT_TRUE(waitUntil([&] { return start2.isDone(); }));
    h.transcriber->completeStop(QStringLiteral("first"));
    ASSERT_TRUE(waitUntil([&] { return forced.isDone(); }));
    EXPECT_TRUE(app.isRecording());
    EXPECT_TRUE(announced.empty());
}
