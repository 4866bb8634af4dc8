// SPDX-License-Identifier: MIT
#include "app/shell/AppDelegate.h"

#include "app/support/NotificationCenter.h"
#include "app/support/PreferenceKeys.h"
#include "app/views/FloatingOverlayController.h"
#include "app/views/PopoverViewModel.h"
#include "app/views/SettingsViewModel.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "fakes/QtMessageCapture.h"
#include "fakes/ShellHarness.h"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickView>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// Launch runs its setup steps in a fixed order, starts the shortcut and the model load once
// without a forced download, and opens the popover only after a delay and only when the
// preferences show no earlier launch.
TEST(AppDelegateGuiTest, LaunchLogsInOrderAndOpensThePopoverOnlyOnFirstLaunch)
{
    LogCapture log;
    ShellHarness shell;
    QElapsedTimer clock;
    clock.start();
    auto &delegate = shell.create();

    const std::vector<std::string> expected = { "[Pallex] ===== APPLICATION DID FINISH LAUNCHING =====",
        "[Pallex] Menu bar setup complete", "[Pallex] Overlay setup complete",
        "[Pallex] Recording observer setup complete", "[Pallex] Sound service initialized",
        "[Pallex] Setting up global hotkey...", "[Pallex] Accessibility trusted: true",
        "[Pallex] Accessibility granted, configuring hotkey manager...", "[Pallex] Hotkey setup initiated" };
    // Only system-log lines that match an expected entry are kept, in the order logged. Unrelated
    // lines in between are ignored, while a missing, repeated or reordered step makes the vectors
    // differ.
    std::vector<std::string> launchLines;
    for (const auto &line : log.lines)
        if (line.channel == Log::Channel::systemLog
            && std::find(expected.begin(), expected.end(), line.text) != expected.end())
            launchLines.push_back(line.text);
    EXPECT_EQ(launchLines, expected);
    EXPECT_TRUE(shell.fakeTray.shown);
    EXPECT_EQ(shell.hotkey.startCalls, 1);
    EXPECT_EQ(shell.models.initializeCalls, 1);
    EXPECT_FALSE(shell.models.lastForceRedownload);

    // The popover view is already loaded but not yet shown right after create, so showing it later
    // comes from a delay.
    ASSERT_EQ(delegate.popoverWindow()->status(), QQuickView::Ready) << "popover view did not load";
    EXPECT_FALSE(delegate.isPopoverShown());
    ASSERT_TRUE(waitUntil([&] { return delegate.isPopoverShown(); }));
    // The clock started before create, so an elapsed time of at least 500 ms shows the popover was
    // not shown straight away.
    EXPECT_GE(clock.elapsed(), 500);
    // The first launch records hasLaunchedBefore, which is what keeps the next launch in the tray.
    EXPECT_TRUE(shell.state.store->boolean(PreferenceKeys::hasLaunchedBefore));

    // A second launch on the same preferences stays in the tray.
    shell.delegate.reset();
    // A fresh harness stands for the second launch. The flag is set by hand to the value the first
    // launch stored, and the first delegate was reset just before so only one is alive.
    ShellHarness again;
    again.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &second = again.create();
    // 800 ms is longer than the wait the first launch needed, so a delayed show would have
    // happened by now.
    spinFor(800ms);
    EXPECT_FALSE(second.isPopoverShown());
}

// A tray click toggles the popover, but a click that arrives within 0.3 s of a close is taken as
// the click that closed it and is ignored.
TEST(AppDelegateGuiTest, TrayClicksToggleThePopoverButNotRightAfterItClosed)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    auto &state = *shell.state.app;

    shell.fakeTray.click();
    EXPECT_TRUE(delegate.isPopoverShown());
    EXPECT_TRUE(state.isPopoverVisible());
    shell.fakeTray.click();
    EXPECT_FALSE(delegate.isPopoverShown());
    EXPECT_FALSE(state.isPopoverVisible());
    shell.fakeTray.click(); // within 0.3 s of the close: the click that closed it
    EXPECT_FALSE(delegate.isPopoverShown());
    // 350 ms passes the 0.3 s window, so the next click opens the popover again.
    spinFor(350ms);
    shell.fakeTray.click();
    EXPECT_TRUE(delegate.isPopoverShown());

    // Another start of the application shows it too.
    shell.fakeTray.click();
    // Waiting past the click window means the popover reappears because of handleReopen and not
    // because a guard was skipped.
    spinFor(350ms);
    delegate.handleReopen();
    EXPECT_TRUE(delegate.isPopoverShown());
}

// holdStops makes the transcriber double keep each stopRecording waiting until completeStop, so
// the test can look at the shell between release and paste.
TEST(AppDelegateGuiTest, ShortcutShowsTheOverlayAndRecordingIconUntilThePasteIsDone)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    shell.state.transcriber->holdStops = true;

    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return shell.fakeTray.recording; }));
    auto *overlay = delegate.overlayController();
    ASSERT_NE(overlay->window(), nullptr);
    EXPECT_EQ(overlay->window()->status(), QQuickView::Ready);
    // The overlay window must not take focus, so the text is still pasted into the application in
    // front. The name it shows comes from the harness's workspace double.
    EXPECT_TRUE(overlay->window()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(overlay->model()->activeAppName(), QStringLiteral("TextEdit"));

    shell.hotkey.onUp();
    // One waiting stop means the release reached the transcriber and is now held there.
    ASSERT_TRUE(waitUntil([&] { return shell.state.transcriber->waitingStops() == 1; }));
    EXPECT_TRUE(shell.fakeTray.recording) << "the icon stays until the text is pasted";
    EXPECT_NE(overlay->window(), nullptr);
    // Completing the held stop with text lets the paste run. Only after that does the icon go idle
    // and the overlay window get destroyed.
    shell.state.transcriber->completeStop(QStringLiteral("hello"));
    ASSERT_TRUE(waitUntil([&] { return !shell.fakeTray.recording; }));
    EXPECT_EQ(overlay->window(), nullptr);
}

// Two dictations overlap: A waits for its text while B records. Each shell element has to follow
// the recording that is running, not the last one to finish.
TEST(AppDelegateGuiTest, TheOverlayAndIconFollowTheRecordingThatRuns)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    auto &app = *shell.state.app;
    auto &transcriber = *shell.state.transcriber;
    transcriber.holdStops = true;
    auto *overlay = delegate.overlayController();

    // Dictation A records a while, is released and waits for its text.
    shell.hotkey.onDown();
    // Waiting for at least three ticks gives A a count that B's fresh overlay can be told apart
    // from.
    ASSERT_TRUE(waitUntil([&] { return overlay->model() && overlay->model()->ticks() >= 3; }));
    shell.hotkey.onUp();
    // After release, A's overlay stops counting while its stop is held, and that frozen count is
    // kept for comparison.
    ASSERT_TRUE(waitUntil([&] { return transcriber.waitingStops() == 1 && !overlay->model()->isTicking(); }));
    const int frozen = overlay->model()->ticks();

    // B is pressed meanwhile: its overlay counts its own time.
    shell.state.workspace.frontmost = QStringLiteral("Terminal");
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return app.isRecording(); }));
    ASSERT_NE(overlay->model(), nullptr);
    // B's overlay restarts its count, so it shows fewer ticks than A's frozen value and at most
    // one tick.
    EXPECT_LT(overlay->model()->ticks(), frozen);
    EXPECT_LE(overlay->model()->ticks(), 1);
    EXPECT_TRUE(overlay->model()->isTicking());
    // The frontmost application was changed before the press, so the overlay takes its name from
    // B's target.
    EXPECT_EQ(overlay->model()->activeAppName(), QStringLiteral("Terminal"));

    // A's text is pasted while B records: B keeps its overlay and the recording icon.
    transcriber.completeStop(QStringLiteral("first"));
    // A finishing must leave B's recording icon and overlay in place. The 100 ms spin gives any
    // queued update time to wrongly clear them.
    ASSERT_TRUE(waitUntil([&] { return !app.isProcessing(); }));
    spinFor(100ms);
    EXPECT_TRUE(shell.fakeTray.recording);
    EXPECT_NE(overlay->window(), nullptr);

    // The popover's Stop ends B: the icon goes back to idle with the overlay.
    delegate.popoverModel()->stopRecording();
    // The popover's Stop goes through the same held-stop path as a shortcut release.
    ASSERT_TRUE(waitUntil([&] { return transcriber.waitingStops() == 1; }));
    transcriber.completeStop(QStringLiteral("second"));
    ASSERT_TRUE(waitUntil([&] { return overlay->window() == nullptr; }));
    EXPECT_FALSE(shell.fakeTray.recording);
}

// While a model that was released after idling is reloaded, the app reports it as not loaded and
// the overlay says so. This holds through the release until the model is back.
TEST(AppDelegateGuiTest, AReleasedModelLoadingAgainShowsAsLoadingUntilTheTextIsPasted)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    shell.state.store->setInteger(PreferenceKeys::releaseModelAfterIdleMinutes, 15);
    auto &delegate = shell.create();
    auto &app = *shell.state.app;
    auto &transcriber = *shell.state.transcriber;
    auto *overlay = delegate.overlayController();
    transcriber.holdStops = true;
    shell.models.set(true);
    app.setModelLoaded(true);
    // The idle-release minutes are passed to the model double as soon as the preference changes,
    // and that includes 0.
    EXPECT_EQ(shell.models.releaseAfter, std::chrono::minutes(15));
    shell.state.store->setInteger(PreferenceKeys::releaseModelAfterIdleMinutes, 0);
    EXPECT_EQ(shell.models.releaseAfter, std::chrono::minutes(0));

    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return overlay->window() != nullptr; }));
    EXPECT_EQ(overlay->model()->statusText(), QString());
    // The press started loading the released model again.
    shell.models.reloading = true;
    // The model double's stateChanged signal is what makes AppState re-read its reloading state;
    // setting the field alone changes nothing.
    emit shell.models.stateChanged();
    EXPECT_FALSE(app.isModelLoaded());
    EXPECT_EQ(overlay->model()->statusText(), QStringLiteral("Loading model…"));
    // Released: the text waits for the model, and the overlay still says why.
    shell.hotkey.onUp();
    ASSERT_TRUE(waitUntil([&] { return transcriber.waitingStops() == 1; }));
    // The held stop keeps the app processing, and the loading status stays visible for that whole
    // time.
    EXPECT_TRUE(app.isProcessing());
    EXPECT_EQ(overlay->model()->statusText(), QStringLiteral("Loading model…"));
    shell.models.reloading = false;
    emit shell.models.stateChanged();
    // Clearing reloading and signalling again marks the model loaded and empties the status,
    // before the text arrives.
    EXPECT_TRUE(app.isModelLoaded());
    EXPECT_EQ(overlay->model()->statusText(), QString());
    transcriber.completeStop(QStringLiteral("text"));
    ASSERT_TRUE(waitUntil([&] { return overlay->window() == nullptr; }));
}

// Without a model, a press still records while the model loads. Once loading has failed, a press
// does not record and the overlay shows the failure message instead.
TEST(AppDelegateGuiTest, APressWithoutAModelRecordsWhileItLoadsAndSaysWhyWhenItFailed)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    auto &app = *shell.state.app;
    auto &transcriber = *shell.state.transcriber;
    auto *overlay = delegate.overlayController();
    app.setModelLoaded(false);
    // Both AppState and the transcriber double report no model, so the recording below starts even
    // though nothing is loaded yet.
    transcriber.modelLoaded = false;

    // On its way: the press records and the overlay says so until the model is there.
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return overlay->window() != nullptr; }));
    EXPECT_TRUE(app.isRecording());
    EXPECT_EQ(overlay->model()->statusText(), QStringLiteral("Loading model…"));
    // The status clears in the middle of the recording as soon as the model is marked loaded.
    app.setModelLoaded(true);
    EXPECT_EQ(overlay->model()->statusText(), QString());
    shell.hotkey.onUp();
    ASSERT_TRUE(waitUntil([&] { return overlay->window() == nullptr; }));

    // Failed: the press does not record; the overlay shows why for a moment.
    app.setModelLoaded(false);
    // With a failure text set, the press must not call startRecording: startCalls stays unchanged
    // and neither the icon nor the app shows a recording.
    transcriber.modelFailure = QStringLiteral("Couldn’t load speech model");
    const int starts = transcriber.startCalls;
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return overlay->window() != nullptr; }));
    EXPECT_EQ(overlay->model()->message(), QStringLiteral("Couldn’t load speech model"));
    auto *message = overlay->window()->rootObject()->findChild<QQuickItem *>(QStringLiteral("message"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(transcriber.startCalls, starts);
    EXPECT_FALSE(app.isRecording());
    EXPECT_FALSE(shell.fakeTray.recording);
    shell.hotkey.onUp();
    // The failure message stays up for a while after release, so this wait is longer than the
    // default.
    ASSERT_TRUE(waitUntil([&] { return overlay->window() == nullptr; }, 10s));
}

// Only a true bool under isRecordingKey opens the overlay. A string value or a missing key is
// ignored.
TEST(AppDelegateGuiTest, ARecordingStateChangeWithoutABoolIsIgnored)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    auto &center = NotificationCenter::defaultCenter();
    center.post(
        Notifications::recordingStateChanged, { { Notifications::isRecordingKey, QStringLiteral("yes") } });
    center.post(Notifications::recordingStateChanged, {});
    EXPECT_EQ(delegate.overlayController()->window(), nullptr);
    center.post(Notifications::recordingStateChanged, { { Notifications::isRecordingKey, true } });
    EXPECT_NE(delegate.overlayController()->window(), nullptr);
}

// When the shortcut is not trusted but a setup is available, the delegate waits for permission and
// starts the shortcut manager only after trust appears.
TEST(AppDelegateGuiTest, WithoutPermissionTheShortcutStartsOnceItIsGranted)
{
    LogCapture log;
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    shell.hotkey.trusted = false;
    shell.hotkey.accessSetup = true;
    auto &delegate = shell.create();
    EXPECT_TRUE(log.logged("[Pallex] Accessibility permission not granted - hotkey will work once granted"));
    EXPECT_TRUE(delegate.isWaitingForPermission());
    EXPECT_EQ(shell.hotkey.startCalls, 0);

    shell.hotkey.trusted = true;
    // Nothing notifies the delegate when trust is granted; it has to notice the change by itself
    // within 3 s and then start the manager exactly once.
    ASSERT_TRUE(waitUntil([&] { return shell.hotkey.startCalls == 1; }, 3s));
    EXPECT_TRUE(log.printed("[Pallex] Accessibility permission granted!"));
    EXPECT_FALSE(delegate.isWaitingForPermission());

    // A changed shortcut reconfigures the running manager without restarting it.
    const int configured = shell.hotkey.configureCalls;
    // A new key code goes to the running manager through configure. startCalls staying at 1 shows
    // it was not restarted.
    shell.state.app->setHotkeyCode(49);
    EXPECT_EQ(shell.hotkey.configureCalls, configured + 1);
    EXPECT_EQ(shell.hotkey.configuredKeyCode, 49);
    EXPECT_EQ(shell.hotkey.startCalls, 1);
}

// When the shortcut is not trusted and there is no access setup to open, the delegate does not
// wait for permission and the popover hides its grant button.
TEST(AppDelegateGuiTest, WithNothingToGrantThereIsNoPollAndNoGrantButton)
{
    LogCapture log;
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    shell.hotkey.trusted = false;
    auto &delegate = shell.create();
    EXPECT_TRUE(log.logged("[Pallex] The global shortcut is not available in this session"));
    EXPECT_FALSE(delegate.isWaitingForPermission());
    delegate.showPopover();
    auto *button = delegate.popoverWindow()->rootObject()->findChild<QQuickItem *>(
        QStringLiteral("grantShortcutAccessButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isVisible());
    // The first popover is closed before the second harness starts, so the two do not overlap.
    delegate.popoverDidClose();

    // A session with a setup shows the button, which opens it; the poll ends when the
    // setup goes away.
    ShellHarness other;
    other.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    other.hotkey.trusted = false;
    other.hotkey.accessSetup = true;
    auto &second = other.create();
    EXPECT_TRUE(second.isWaitingForPermission());
    second.showPopover();
    button = second.popoverWindow()->rootObject()->findChild<QQuickItem *>(
        QStringLiteral("grantShortcutAccessButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    second.popoverModel()->openShortcutAccessSetup();
    EXPECT_EQ(other.hotkey.accessSetupOpened, 1);
    other.hotkey.accessSetup = false;
    // The wait for permission ends once the setup disappears, without the shortcut ever being
    // started.
    EXPECT_TRUE(waitUntil([&] { return !second.isWaitingForPermission(); }, 3s));
    EXPECT_EQ(other.hotkey.startCalls, 0);
}

// A key capture belongs to the view that started it. Closing that view ends the capture, and
// closing a different view leaves it running.
TEST(AppDelegateGuiTest, ACaptureEndsWhenTheViewThatStartedItCloses)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    AppState &app = *shell.state.app;

    delegate.showPopover();
    delegate.popoverModel()->startCapture();
    ASSERT_TRUE(app.isCapturingHotkey());
    delegate.popoverDidClose();
    EXPECT_FALSE(app.isCapturingHotkey());

    delegate.showSettingsWindow();
    delegate.settingsModel()->startCapture();
    ASSERT_TRUE(app.isCapturingHotkey());
    delegate.showPopover();
    delegate.popoverDidClose(); // not the popover's capture
    EXPECT_TRUE(app.isCapturingHotkey());
    delegate.settingsWindow()->close();
    // The settings window's close is handled later on the main loop, so the test waits for the
    // capture to end instead of checking at once.
    EXPECT_TRUE(waitUntil([&] { return !app.isCapturingHotkey(); }));
}

// The tray description follows the state. needsAttention, plus one notification per distinct
// problem, is raised only while the popover is not in view.
TEST(AppDelegateGuiTest, TheTraySaysTheStateAndAsksForAttentionWhenSomethingFails)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    auto &tray = shell.fakeTray;
    // The description only reads as ready once the model has loaded, so the test waits for that
    // first.
    ASSERT_TRUE(waitUntil([&] { return shell.state.app->isModelLoaded(); }));
    EXPECT_EQ(tray.description, "Ready: hold Right Alt to dictate");
    EXPECT_FALSE(tray.needsAttention);

    // The model fails while the popover is closed: the icon, the words and one
    // notification say so, however often the loader repeats it.
    shell.state.app->setModelLoaded(false);
    shell.models.set(false, QStringLiteral("Could not resolve host."));
    // The same failure is reported twice, yet only one notification is expected, so a repeated
    // report must not notify again.
    shell.models.set(false, QStringLiteral("Could not resolve host."));
    EXPECT_TRUE(tray.needsAttention);
    EXPECT_EQ(tray.description, "Needs attention: the speech model could not be loaded");
    ASSERT_EQ(tray.notifications.size(), 1);
    EXPECT_TRUE(tray.notifications[0].startsWith(QStringLiteral("Pallex cannot transcribe: ")));
    EXPECT_TRUE(tray.notifications[0].contains(QStringLiteral("Could not resolve host.")));

    // Downloading with progress 0.42 clears the attention flag and shows the progress as 42
    // percent.
    shell.models.set(false, {}, true, 0.42);
    EXPECT_FALSE(tray.needsAttention);
    EXPECT_EQ(tray.description, "Downloading the speech model… 42%");
    shell.models.set(true);
    shell.state.app->setModelLoaded(true);
    EXPECT_EQ(tray.description, "Ready: hold Right Alt to dictate");

    // The microphone goes away, and comes back.
    const auto devices = shell.state.audioDevices.listing.devices;
    shell.state.audioDevices.listing.devices.clear();
    shell.state.audioDevices.change();
    EXPECT_TRUE(tray.needsAttention);
    EXPECT_EQ(tray.description, "Needs attention: no microphone is available");
    // The microphone loss is a new problem, so it adds a second notification.
    ASSERT_EQ(tray.notifications.size(), 2);
    EXPECT_TRUE(tray.notifications[1].startsWith(QStringLiteral("No microphone available: ")));
    shell.state.audioDevices.listing.devices = devices;
    shell.state.audioDevices.change();
    EXPECT_FALSE(tray.needsAttention);

    // A shortcut whose keys cannot be taken, while the popover is open: the popover
    // is in view, so no notification.
    delegate.showPopover();
    shell.hotkey.startFails = true;
    // With startFails set, the new shortcut cannot be taken, which raises attention. The popover
    // is open, so the notification count stays at 2.
    shell.state.app->setHotkeyCode(96);
    EXPECT_TRUE(tray.needsAttention);
    EXPECT_TRUE(tray.description.startsWith(QStringLiteral("Needs attention: the shortcut ")));
    EXPECT_EQ(tray.notifications.size(), 2);
}

// The tray menu's open entry only ever opens the popover, and its settings entry shows the
// settings window while closing the popover.
TEST(AppDelegateGuiTest, TheTrayMenuOpensThePopoverAndTheSettings)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    emit shell.fakeTray.openRequested();
    EXPECT_TRUE(delegate.isPopoverShown());
    emit shell.fakeTray.openRequested(); // stays open: the entry opens, it does not toggle
    EXPECT_TRUE(delegate.isPopoverShown());
    emit shell.fakeTray.settingsRequested();
    ASSERT_NE(delegate.settingsWindow(), nullptr);
    EXPECT_TRUE(delegate.settingsWindow()->isVisible());
    EXPECT_FALSE(delegate.isPopoverShown());
}

// The settings window is created on first use and reused after it is closed. Opening it closes the
// popover.
TEST(AppDelegateGuiTest, SettingsWindowIsCreatedOnceAndClosesThePopover)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    delegate.showPopover();
    ASSERT_TRUE(delegate.isPopoverShown());

    delegate.popoverModel()->openSettings();
    EXPECT_FALSE(delegate.isPopoverShown());
    QQuickView *window = delegate.settingsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->status(), QQuickView::Ready);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(860, 720));
    EXPECT_EQ(window->title(), QStringLiteral("Pallex Settings"));

    window->close();
    delegate.showSettingsWindow();
    // After a close, showing settings again returns the same window object rather than building a
    // new one.
    EXPECT_EQ(delegate.settingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

TEST(AppDelegateGuiTest, ViewsLoadWithoutQmlWarnings)
{
    // The capture is set up before the harness, so warnings raised while the views are created are
    // caught as well.
    QtMessageCapture messages;
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    // Twelve history entries are more than one page, which makes the popover list end with its
    // load-more button.
    for (int i = 0; i < 12; ++i)
        shell.state.app->addToHistory(QStringLiteral("note %1").arg(i), QStringLiteral("Kate"));
    delegate.showPopover();
    spinFor(100ms);
    // More items than a page: the list ends with "Load more...".
    auto *loadMore
        = delegate.popoverWindow()->rootObject()->findChild<QQuickItem *>(QStringLiteral("loadMoreButton"));
    ASSERT_NE(loadMore, nullptr);
    EXPECT_TRUE(loadMore->isVisible());

    delegate.showSettingsWindow();
    // Pressing the shortcut loads the overlay view too, so the popover, the settings and the
    // overlay are all checked for QML warnings.
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return delegate.overlayController()->window() != nullptr; }));
    spinFor(100ms);
    const QStringList warnings = messages.qmlWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

// Terminating the application stops the shortcut manager exactly once.
TEST(AppDelegateGuiTest, TerminationStopsTheShortcut)
{
    ShellHarness shell;
    auto &delegate = shell.create();
    delegate.applicationWillTerminate();
    EXPECT_EQ(shell.hotkey.stopCalls, 1);
}

} // namespace
} // namespace pallex::test
