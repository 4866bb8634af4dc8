// SPDX-License-Identifier: MIT
#include "app/views/PopoverViewModel.h"

#include "app/history/TranscriptHistoryItem.h"
#include "app/history/TranscriptHistoryModel.h"
#include "app/platform/AudioInputDevice.h"
#include "app/support/PreferenceKeys.h"
#include "app/views/PopoverWindow.h"
#include "fakes/MainLoopWait.h"
#include "fakes/ShellHarness.h"

#include <QAbstractItemModelTester>
#include <QQuickItem>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <set>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// Every test gets a fresh state and a popover model over it. The hotkey is bound to that state
// before the model is built.
struct PopoverFixture : ::testing::Test {
    ShellHarness shell;
    AppState *state = nullptr;
    std::unique_ptr<PopoverViewModel> model;

    void SetUp() override
    {
        state = &shell.state.create();
        shell.hotkey.setState(state);
        model = std::make_unique<PopoverViewModel>(
            *state, shell.models, *shell.state.sounds, *shell.updater, shell.hotkey);
    }
    void addItems(int count)
    {
        // Odd indexes are tagged Firefox and even ones Kate. Items are shown newest first, so
        // "note count-1" leads the list.
        for (int i = 0; i < count; ++i)
            state->addToHistory(
                QStringLiteral("note %1").arg(i), i % 2 ? QStringLiteral("Firefox") : QStringLiteral("Kate"));
    }
    // This reads only the rows currently loaded in the history model, not the whole stored
    // history.
    QStringList shownTexts() const
    {
        QStringList texts;
        for (int row = 0; row < model->history()->rowCount(); ++row)
            texts << model->history()->index(row).data(TranscriptHistoryModel::TextRole).toString();
        return texts;
    }
};

// The checks go through the states in order of precedence: loading, ready, model error, then
// starting, recording, processing and back to none.
TEST_F(PopoverFixture, StatusTextFollowsTheFirstStateThatHolds)
{
    // Loaded, no error: "Ready"; an error wins over the loaded flag; recording wins over all.
    state->setModelLoaded(false);
    EXPECT_EQ(model->statusText(), "Loading...");
    EXPECT_FALSE(model->isStatusActive());
    state->setModelLoaded(true);
    EXPECT_EQ(model->statusText(), "Ready");
    EXPECT_TRUE(model->isStatusActive());
    shell.models.set(false, QStringLiteral("broken"));
    EXPECT_EQ(model->statusText(), "Model Error");

    // holdStarts keeps the fake transcriber's start pending, so the intermediate "Starting" state
    // stays visible until completeStart releases it.
    shell.state.transcriber->holdStarts = true;
    auto start = state->startRecording();
    ASSERT_TRUE(waitUntil([&] { return shell.state.transcriber->waitingStarts() == 1; }));
    EXPECT_EQ(model->statusText(), "Starting...");
    EXPECT_EQ(model->activity(), PopoverViewModel::Activity::Starting);
    EXPECT_EQ(model->activityText(), "Starting microphone...");
    shell.state.transcriber->completeStart();
    ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
    EXPECT_EQ(model->statusText(), "Recording");
    EXPECT_EQ(model->activity(), PopoverViewModel::Activity::Recording);
    EXPECT_EQ(model->releaseText(), "Release Right Alt to stop");
    EXPECT_EQ(model->activityText(), "Release Right Alt to stop");

    // Stops are held the same way, so "Processing" can be observed before completeStop with empty
    // text ends the recording.
    shell.state.transcriber->holdStops = true;
    auto stop = state->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return shell.state.transcriber->waitingStops() == 1; }));
    EXPECT_EQ(model->statusText(), "Processing...");
    EXPECT_EQ(model->activity(), PopoverViewModel::Activity::Processing);
    EXPECT_EQ(model->activityText(), "Transcribing...");
    shell.state.transcriber->completeStop(QString());
    ASSERT_TRUE(waitUntil([&] { return stop.isDone(); }));
    EXPECT_EQ(model->activity(), PopoverViewModel::Activity::None);
}

// A fraction of 0.374 is shown as 37%.
TEST_F(PopoverFixture, ModelCardHasThreeFormsAndRetryRunsTheNormalStart)
{
    state->setModelLoaded(true);
    EXPECT_EQ(model->modelCard(), "hidden");
    state->setModelLoaded(false);
    EXPECT_EQ(model->modelCard(), "preparing");
    EXPECT_EQ(model->modelTitle(), "Preparing speech model...");
    EXPECT_EQ(model->modelSubtitle(), "This can take a bit after an update");
    shell.models.set(false, {}, true);
    EXPECT_EQ(model->modelCard(), "downloading");
    EXPECT_EQ(model->modelTitle(), "Downloading model...");
    EXPECT_EQ(model->modelSubtitle(), "First launch only • ~2.5 GB");
    shell.models.set(false, {}, true, 0.374);
    EXPECT_EQ(model->modelTitle(), "Downloading model… 37%");
    // What failed as the title, its cause under it.
    shell.models.detail = QStringLiteral("Couldn't resolve host name");
    shell.models.set(false, QStringLiteral("No connection to the model service"));
    EXPECT_EQ(model->modelCard(), "error");
    EXPECT_EQ(model->modelTitle(), "No connection to the model service");
    EXPECT_EQ(model->modelErrorText(), "Couldn't resolve host name");
    EXPECT_TRUE(model->modelNote().isEmpty());

    // A Retry that fails again says so; one that works hides the card.
    shell.models.nextLoadSucceeds = false;
    shell.models.nextError = QStringLiteral("No connection to the model service");
    model->retryModel();
    ASSERT_TRUE(waitUntil([&] { return !model->modelNote().isEmpty(); }));
    EXPECT_FALSE(shell.models.lastForceRedownload);
    EXPECT_TRUE(model->modelNote().startsWith("Tried again at ")) << model->modelNote().toStdString();
    shell.models.nextLoadSucceeds = true;
    model->retryModel();
    ASSERT_TRUE(waitUntil([&] { return state->isModelLoaded(); }));
    EXPECT_EQ(shell.models.initializeCalls, 2);
    EXPECT_FALSE(shell.models.lastForceRedownload);
    EXPECT_EQ(model->modelCard(), "hidden");
    EXPECT_TRUE(model->modelNote().isEmpty());
}

TEST_F(PopoverFixture, ImportAsksForAFileAndImportsIt)
{
    state->setModelLoaded(false);
    shell.models.set(false, QStringLiteral("No connection to the model service"));
    // chooseCheckpoint only emits a request for a file dialog. An empty path, as from a cancelled
    // dialog, imports nothing.
    QSignalSpy asked(model.get(), &PopoverViewModel::checkpointChooserRequested);
    model->chooseCheckpoint();
    EXPECT_EQ(asked.count(), 1);
    model->importCheckpoint(QString()); // the dialog was cancelled
    EXPECT_TRUE(shell.models.imported.empty());
    model->importCheckpoint(QStringLiteral("/home/u/Downloads/parakeet-tdt-0.6b-v3.nemo"));
    ASSERT_TRUE(waitUntil([&] { return state->isModelLoaded(); }));
    EXPECT_EQ(shell.models.imported,
        (std::vector<std::filesystem::path> { "/home/u/Downloads/parakeet-tdt-0.6b-v3.nemo" }));
    EXPECT_EQ(model->modelCard(), "hidden");
}

TEST_F(PopoverFixture, TwelveItemsShowTenThenAllAfterLoadMore)
{
    // The fatal tester aborts on any inconsistent model signal while rows are added and paged in.
    QAbstractItemModelTester tester(model->history(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    addItems(12);
    // Twelve items show a first page of ten, and loadMore reveals the remaining two.
    EXPECT_EQ(model->history()->rowCount(), 10);
    EXPECT_TRUE(model->hasMore());
    EXPECT_EQ(shownTexts().front(), "note 11"); // newest first
    model->loadMore();
    EXPECT_EQ(model->history()->rowCount(), 12);
    EXPECT_FALSE(model->hasMore());
}

TEST_F(PopoverFixture, SearchMatchesTextOrApplicationIgnoringCase)
{
    state->addToHistory(QStringLiteral("Meeting at noon"), QStringLiteral("Thunderbird"));
    state->addToHistory(QStringLiteral("buy milk"), QStringLiteral("Firefox"));
    state->addToHistory(QStringLiteral("Übergrößen"), QStringLiteral("Kate"));

    // Matching ignores case, including non-ASCII letters. It searches the text or the application
    // name, and an empty search restores every item newest first.
    const struct {
        const char *search;
        QStringList expected;
    } cases[] = {
        { "MEETING", { "Meeting at noon" } },
        { "firefox", { "buy milk" } }, // by application name only
        { "übergröße", { "Übergrößen" } },
        { "", { "Übergrößen", "buy milk", "Meeting at noon" } },
    };
    for (const auto &c : cases) {
        model->setSearchText(QString::fromUtf8(c.search));
        EXPECT_EQ(shownTexts(), c.expected) << c.search;
    }

    // When nothing matches, the empty state differs from an empty history: a magnifying glass and
    // no hint.
    model->setSearchText(QStringLiteral("nothing like this"));
    EXPECT_TRUE(model->isHistoryEmpty());
    EXPECT_EQ(model->emptyTitle(), "No results");
    EXPECT_EQ(model->emptySymbol(), "magnifyingglass");
    EXPECT_TRUE(model->emptyHint().isEmpty());
    model->clearSearch();
    EXPECT_FALSE(model->isHistoryEmpty());
}

// With no items and no search, the hint names the configured hotkey.
TEST_F(PopoverFixture, EmptyHistoryInvitesARecording)
{
    EXPECT_TRUE(model->isHistoryEmpty());
    EXPECT_EQ(model->emptyTitle(), "No transcripts yet");
    EXPECT_EQ(model->emptySymbol(), "waveform");
    EXPECT_EQ(model->emptyHint(), "Hold Right Alt to record");
}

TEST_F(PopoverFixture, CopyAndDelete)
{
    addItems(2);
    const auto writes = shell.state.pasteboard.changeCount();
    // Copying empty text must not touch the pasteboard, as its unchanged change count shows.
    model->copyItem(QString());
    EXPECT_EQ(shell.state.pasteboard.changeCount(), writes) << "empty text is not copied";
    model->copyItem(QStringLiteral("note 1"));
    EXPECT_EQ(shell.state.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("note 1"));

    // Row 0 is the newest item ("note 1"), so deleting it leaves "note 0".
    const QString id = model->history()->index(0).data(TranscriptHistoryModel::IdRole).toString();
    model->deleteItem(id);
    EXPECT_EQ(shownTexts(), QStringList { "note 0" });
    model->clearHistory();
    EXPECT_TRUE(model->isHistoryEmpty());
}

// handleEscape returns true only while capturing, which consumes the key. Otherwise it returns
// false so the key passes through.
TEST_F(PopoverFixture, CaptureEndsWithCancelOrEscapeAndEscapeOtherwisePassesThrough)
{
    EXPECT_FALSE(model->handleEscape());
    model->startCapture();
    EXPECT_TRUE(model->isCapturingHotkey());
    EXPECT_TRUE(model->handleEscape());
    EXPECT_FALSE(model->isCapturingHotkey());
    model->startCapture();
    model->stopCapture();
    EXPECT_FALSE(model->isCapturingHotkey());
}

TEST_F(PopoverFixture, RecordingAnimationRunsOnlyWhileVisibleAndResetsLevels)
{
    state->setPopoverVisible(true);
    auto start = state->startRecording();
    ASSERT_TRUE(waitUntil([&] { return state->isRecording(); }));
    EXPECT_TRUE(model->isRecordingAnimationRunning());
    // While recording and visible, the status dot starts dimmed at 0.3.
    EXPECT_EQ(model->statusDotOpacity(), 0.3);
    // Every tick draws new levels, spread over 0.3...1.0.
    std::set<double> seen;
    for (int i = 0; i < 8; ++i) {
        const auto before = model->audioLevels();
        model->recordingTick();
        EXPECT_NE(model->audioLevels(), before) << "tick " << i;
        for (const auto &level : model->audioLevels())
            seen.insert(level.toDouble());
    }
    // Eight ticks give an elapsed time of "0:02".
    EXPECT_EQ(model->elapsedText(), "0:02");
    EXPECT_GE(seen.size(), 30u);
    EXPECT_GE(*seen.begin(), 0.3);
    EXPECT_LE(*seen.rbegin(), 1.0);
    EXPECT_LT(*seen.begin(), 0.5) << "the bars reach down to the bottom of the range";
    EXPECT_GT(*seen.rbegin(), 0.8) << "and up to its top";

    // Closing the popover stops it; the time stays where it was.
    model->popoverHidden();
    state->setPopoverVisible(false);
    EXPECT_FALSE(model->isRecordingAnimationRunning());
    EXPECT_EQ(model->elapsedText(), "0:02");
    for (const auto &level : model->audioLevels())
        EXPECT_EQ(level.toDouble(), 0.3);
    EXPECT_EQ(model->statusDotOpacity(), 1.0);
}

TEST_F(PopoverFixture, FooterControls)
{
    const bool sounds = model->soundsEnabled();
    model->toggleMute();
    EXPECT_EQ(model->soundsEnabled(), !sounds);
    EXPECT_FALSE(model->canCheckForUpdates()) << "no feed is set";
    EXPECT_FALSE(model->hasUpdateFeed()) << "so no link: updates come from the package source";

    // Item 0 is the recommended automatic choice and item 1 is the system default, so selecting
    // "system_default" marks item 1. Item 2 is a divider.
    model->selectMic(QStringLiteral("system_default"));
    const auto items = model->micItems();
    ASSERT_GE(items.size(), 3);
    EXPECT_EQ(items[0].toMap()["title"], "Built-in Mic (Recommended)");
    EXPECT_FALSE(items[0].toMap()["isSelected"].toBool());
    EXPECT_TRUE(items[1].toMap()["isSelected"].toBool());
    EXPECT_TRUE(items[2].toMap()["isDivider"].toBool());
}

// The visual items under `item` (delegates of views included) with that object name.
void collectItems(QQuickItem *item, const QString &name, QList<QQuickItem *> &found)
{
    // The walk recurses through childItems, which also reaches view delegates. A null item ends
    // that branch.
    if (!item)
        return;
    if (item->objectName() == name)
        found.append(item);
    for (QQuickItem *child : item->childItems())
        collectItems(child, name, found);
}

// A real shell starts from a stored history item dated five seconds ago.
TEST(PopoverViewModelGuiTest, HistoryTimesMoveWhileThePopoverIsShown)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto item = TranscriptHistoryItem::make(QStringLiteral("hello"), QStringLiteral("Kate"));
    item.timestamp = TranscriptHistoryItem::timestampFromDate(QDateTime::currentDateTimeUtc().addSecs(-5));
    shell.state.store->setData(AppState::historyKey, TranscriptHistoryItem::encode({ item }));
    auto &delegate = shell.create();
    delegate.showPopover();
    PopoverViewModel &model = *delegate.popoverModel();
    EXPECT_TRUE(model.isClockRunning());

    const auto shownTime = [&] {
        QList<QQuickItem *> found;
        collectItems(delegate.popoverWindow()->rootObject(), QStringLiteral("relativeTime"), found);
        // The lambda returns an empty string unless exactly one row is rendered, so the waits keep
        // polling until then.
        return found.size() == 1 ? found.front()->property("text").toString() : QString();
    };
    ASSERT_TRUE(waitUntil([&] { return shownTime().endsWith(QLatin1String(" sec ago")); }))
        << shownTime().toStdString();
    const QString first = shownTime();
    // A change within five seconds shows that the relative time is refreshed while the popover is
    // shown.
    EXPECT_TRUE(waitUntil([&] { return shownTime() != first; }, 5s)) << "still " << first.toStdString();
    EXPECT_TRUE(shownTime().endsWith(QLatin1String(" sec ago"))) << shownTime().toStdString();

    // Hidden, the clock rests.
    delegate.popoverDidClose();
    EXPECT_FALSE(model.isClockRunning());
}

TEST(PopoverViewModelGuiTest, TheMicrophoneMenuIsDarkAndShowsWholeNamesAndThePanelSaysWhenThereIsNone)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    shell.state.audioDevices.listing.devices = {
        AudioInputDevice { 1, QStringLiteral("usb-yeti"),
            QStringLiteral("Blue Yeti Stereo Microphone, Analog Stereo Input"), false },
        AudioInputDevice { 2, QStringLiteral("webcam"), QStringLiteral("HD Webcam C920"), false },
    };
    auto &delegate = shell.create();
    delegate.showPopover();
    PopoverWindow &window = *delegate.popoverWindow();
    QObject *menu = window.rootObject()->findChild<QObject *>(QStringLiteral("micMenu"));
    ASSERT_NE(menu, nullptr);
    QMetaObject::invokeMethod(menu, "open");
    ASSERT_TRUE(waitUntil([&] { return menu->property("opened").toBool(); }));

    const auto background = menu->property("background").value<QQuickItem *>();
    ASSERT_NE(background, nullptr);
    // QColor::lightness runs from 0 to 255, so below 64 means a dark menu background.
    EXPECT_LT(background->property("color").value<QColor>().lightness(), 64)
        << "a light menu on the dark panel";

    QList<QQuickItem *> titles;
    collectItems(window.contentItem(), QStringLiteral("micMenuTitle"), titles);
    QStringList shown;
    const double menuRight = background->mapToScene(QPointF(background->width(), 0)).x();
    for (QQuickItem *title : titles) {
        // Dividers keep a hidden title item, so it is skipped.
        if (!title->isVisible())
            continue; // the divider's
        shown << title->property("text").toString();
        // All of the name is drawn, inside the menu.
        EXPECT_LE(title->property("contentWidth").toDouble(), title->width() + 0.5)
            << shown.back().toStdString();
        EXPECT_LE(title->mapToScene(QPointF(title->width(), 0)).x(), menuRight) << shown.back().toStdString();
    }
    EXPECT_EQ(shown,
        QStringList({ "Built-in Mic (Recommended)", "System Default",
            "Blue Yeti Stereo Microphone, Analog Stereo Input", "HD Webcam C920" }));
    // No built-in microphone: the automatic choice says what it does instead.
    EXPECT_EQ(delegate.popoverModel()->micItems().front().toMap()[QStringLiteral("note")],
        "none found: uses the default");
    QMetaObject::invokeMethod(menu, "close");

    QList<QQuickItem *> notice;
    collectItems(window.contentItem(), QStringLiteral("noMicrophoneNotice"), notice);
    ASSERT_EQ(notice.size(), 1);
    EXPECT_FALSE(notice.front()->isVisible());
    // Emptying the device list and signalling a change must show the notice and name "No
    // microphone".
    shell.state.audioDevices.listing.devices.clear();
    shell.state.audioDevices.change();
    EXPECT_TRUE(notice.front()->isVisible());
    EXPECT_EQ(delegate.popoverModel()->micDisplayName(), "No microphone");
}

// Ages are rounded down into the largest fitting unit: 120 s is "2 min", 7200 s is "2 hr" and 14
// days is "2 wk". A time in the future reads "in 30 sec".
TEST(PopoverViewModelGuiTest, RelativeTimesAreAbbreviated)
{
    const auto now = QDateTime::currentDateTimeUtc();
    const struct {
        qint64 secondsAgo;
        const char *text;
    } cases[] = { { 0, "0 sec ago" }, { 59, "59 sec ago" }, { 120, "2 min ago" }, { 7200, "2 hr ago" },
        { 86400, "1 day ago" }, { 3 * 86400, "3 days ago" }, { 14 * 86400, "2 wk ago" },
        { -30, "in 30 sec" } };
    for (const auto &c : cases)
        EXPECT_EQ(PopoverViewModel::relativeTime(now.addSecs(-c.secondsAgo), now), QString::fromUtf8(c.text));
}

} // namespace
} // namespace pallex::test
