// SPDX-License-Identifier: MIT
// The shell's windows on a real X display with a tray: the popover in its states, the
// overlay and the settings window, saved as screenshots for a person to look at, and
// the overlay leaving the keyboard focus where it was.
#include "app/FloatingOverlayController.h"
#include "app/PopoverViewModel.h"
#include "app/TranscriptHistoryItem.h"
#include "app/platform/linux/SystemTrayItem.h"
#include "app/support/NotificationCenter.h"
#include "app/support/PreferenceKeys.h"
#include "fakes/MainLoopWait.h"
#include "fakes/ShellHarness.h"
#include "support/TestArtifacts.h"

#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QQuickView>
#include <QScreen>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// What the display shows where the window is, corners and all.
void saveShot(QQuickWindow *window, const QString &name)
{
    // ASSERT and EXPECT failures here return only from this helper, so the calling test goes on
    // after a failed shot. The grab reads screen 0's pixels inside the window's geometry, so
    // anything on top of the window there is captured as well.
    ASSERT_NE(window, nullptr);
    spinFor(400ms); // animations and images settle
    const QRect area = window->geometry();
    const QImage image
        = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(artifactPath(name)));
}

// Four entries aged 40 s, 600 s, 7200 s and 90000 s before now, so the rows cover ages from under
// a minute to over a day. The third has a text and an application name far longer than a row.
QList<TranscriptHistoryItem> sampleHistory()
{
    const auto now = QDateTime::currentDateTimeUtc();
    struct Sample {
        const char *text;
        const char *app;
        int secondsAgo;
    };
    const Sample samples[] = {
        { "Let's move the design review to Thursday afternoon so everyone can join.", "Thunderbird", 40 },
        { "The build is green again after the font fix.", "Slack", 600 },
        { "Remember to send the invoice to the new address before the end of the month, and copy the "
          "accounts team so that they can file it with the other receipts from this quarter.",
            "A very long application name that would never fit in a row", 7200 },
        { "Buy oat milk", "Firefox", 90000 },
    };
    QList<TranscriptHistoryItem> items;
    for (const auto &sample : samples) {
        auto item
            = TranscriptHistoryItem::make(QString::fromUtf8(sample.text), QString::fromUtf8(sample.app));
        // The timestamp is set after make, from now minus the sample's age: 7200 gives an item
        // exactly two hours old at the moment the test runs.
        item.timestamp = TranscriptHistoryItem::timestampFromDate(now.addSecs(-sample.secondsAgo));
        items.append(item);
    }
    return items;
}

// The real tray replaces the harness's tray in the constructor, before create(), which each test
// below calls afterwards. The stored preferences mark the launch as not the first, and give the
// popover sample history and a word count.
struct RigShell : ShellHarness {
    SystemTrayItem realTray;
    RigShell()
    {
        tray = &realTray;
        state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
        state.store->setData(AppState::historyKey, TranscriptHistoryItem::encode(sampleHistory()));
        state.store->setInteger(PreferenceKeys::totalWordsTranscribed, 1234);
    }
};

TEST(ShellViewsRigTest, PopoverUnderTheTrayIconInItsStates)
{
    RigShell shell;
    auto &delegate = shell.create();
    shell.models.set(true);
    shell.state.app->setModelLoaded(true);
    // Without a tray host the icon's geometry stays invalid, and the placement checks below would
    // compare against nothing.
    ASSERT_TRUE(waitUntil([&] { return shell.realTray.geometry().isValid(); }, 5s)) << "no tray host";

    delegate.togglePopover();
    ASSERT_TRUE(delegate.isPopoverShown());
    const QRect icon = shell.realTray.geometry();
    const QRect popover = delegate.popoverWindow()->geometry();
    // The popover must start at or below the icon's bottom edge; 380×460 is the size the other rig
    // test also looks for.
    EXPECT_GE(popover.top(), icon.bottom()) << "the popover drops below the icon";
    EXPECT_EQ(popover.size(), QSize(380, 460));
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-idle-history.png"));

    // Stops are held, so after the key is released the app waits on one pending stop until
    // completeStop answers it with "done".
    shell.state.transcriber->holdStops = true;
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return shell.state.app->isRecording(); }));
    // The recording view runs for a while before the popover and overlay shots.
    spinFor(1200ms);
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-recording.png"));
    saveShot(delegate.overlayController()->window(), QStringLiteral("overlay.png"));
    shell.hotkey.onUp();
    ASSERT_TRUE(waitUntil([&] { return shell.state.transcriber->waitingStops() == 1; }));
    shell.state.transcriber->completeStop(QStringLiteral("done"));
    // The tray leaving its recording state marks the end of the dictation before the model states
    // are set.
    ASSERT_TRUE(waitUntil([&] { return !shell.realTray.isRecording(); }));

    shell.state.app->setModelLoaded(false);
    shell.models.set(false, QStringLiteral("The model could not be downloaded: the server did not answer."));
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-model-error.png"));

    shell.models.set(false, {}, true, 0.42);
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-downloading.png"));

    // With the history cleared and the model loaded, the popover has neither rows nor a model
    // card.
    shell.state.app->clearHistory();
    shell.state.app->setModelLoaded(true);
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-empty.png"));

    delegate.popoverModel()->startCapture();
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-capture.png"));
    // Capture is stopped after its shot, so it does not outlive the screenshot.
    delegate.popoverModel()->stopCapture();
}

TEST(ShellViewsRigTest, SettingsWindow)
{
    RigShell shell;
    // The vocabulary is stored before create(), so the settings window shows these three entries
    // when it first opens.
    shell.state.store->setData(PreferenceKeys::vocabularyExact,
        QByteArrayLiteral(R"({"a p i":"API","post gress":"Postgres","kube control":"kubectl"})"));
    auto &delegate = shell.create();
    delegate.showSettingsWindow();
    saveShot(delegate.settingsWindow(), QStringLiteral("settings.png"));
}

TEST(ShellViewsRigTest, OverlayLeavesTheFocusWithTheTextField)
{
    RigShell shell;
    auto &delegate = shell.create();
    QLineEdit field;
    field.setWindowTitle(QStringLiteral("Target"));
    field.show();
    field.activateWindow();
    field.setFocus();
    // Both checks are needed: the widget must hold focus, and Qt must report a focus window to
    // compare against later.
    ASSERT_TRUE(waitUntil([&] { return field.hasFocus() && QGuiApplication::focusWindow() != nullptr; }));
    QWindow *focused = QGuiApplication::focusWindow();

    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return delegate.overlayController()->window() != nullptr; }));
    QQuickView *overlay = delegate.overlayController()->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }));
    spinFor(500ms);
    // The overlay is exposed yet not active, and the field keeps its focus, so text typed
    // afterwards still reaches the field.
    EXPECT_EQ(QGuiApplication::focusWindow(), focused);
    EXPECT_FALSE(overlay->isActive());
    EXPECT_TRUE(field.hasFocus());

    // Bottom centre of the screen.
    const QRect screen = overlay->screen()->geometry();
    // A 2 px tolerance allows for rounding when the centre is computed; the top below the screen's
    // middle puts the overlay in the lower half.
    EXPECT_NEAR(overlay->geometry().center().x(), screen.center().x(), 2);
    EXPECT_GT(overlay->geometry().top(), screen.center().y());
}

} // namespace
} // namespace pallex::test
