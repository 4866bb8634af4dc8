// SPDX-License-Identifier: MIT
// The shell's windows on a real X display with a tray: the popover in its states, the
// overlay and the settings window, saved as screenshots for a person to look at, and
// the overlay leaving the keyboard focus where it was.
#include "app/history/TranscriptHistoryItem.h"
#include "app/platform/linux/SystemTrayItem.h"
#include "app/support/NotificationCenter.h"
#include "app/support/PreferenceKeys.h"
#include "app/views/FloatingOverlayController.h"
#include "app/views/PopoverViewModel.h"
#include "fakes/MainLoopWait.h"
#include "fakes/ShellHarness.h"
#include "support/TestArtifacts.h"

#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// What the display shows where the window is, corners and all.
void saveShot(QQuickWindow *window, const QString &name, QImage *shown = nullptr)
{
    // An ASSERT in a helper returns only from the helper; the failure still marks the test, but
    // the caller's next steps still run.
    ASSERT_NE(window, nullptr);
    spinFor(400ms); // animations and images settle
    const QRect area = window->geometry();
    // Grabbing window 0 over the window's rectangle captures what the display composes there,
    // including whatever shows through the rounded corners, not just the window's own content.
    const QImage image
        = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(artifactPath(name)));
    // The caller can take the image to check pixels without grabbing the screen again.
    if (shown)
        *shown = image;
}

// Looks the item up by objectName anywhere under the view's root, returning null if there is no
// view, no root or no such item.
QQuickItem *viewItem(QQuickView *view, const char *name)
{
    return view && view->rootObject() ? view->rootObject()->findChild<QQuickItem *>(QLatin1String(name))
                                      : nullptr;
}

QString viewText(QQuickView *view, const char *name)
{
    QQuickItem *item = viewItem(view, name);
    // A missing item gives a text naming it, so a failing comparison shows which item was absent
    // instead of an empty string.
    return item ? item->property("text").toString() : QStringLiteral("(no item %1)").arg(QLatin1String(name));
}

QList<TranscriptHistoryItem> sampleHistory()
{
    // Times are set relative to now so that relative labels stay the same on every run: 40 s, 10
    // min, 2 h and 25 h ago.
    const auto now = QDateTime::currentDateTimeUtc();
    struct Sample {
        const char *text;
        const char *app;
        int secondsAgo;
    };
    // The third sample's text and app name are too long for a row, which shows how the list
    // handles overflow.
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
        // Replaces the timestamp that make gave the item with the sample's age.
        item.timestamp = TranscriptHistoryItem::timestampFromDate(now.addSecs(-sample.secondsAgo));
        items.append(item);
    }
    return items;
}

// The real tray replaces the harness's tray in the constructor, before any create(), and the
// preferences are seeded with an encoded history and a word total of 1234.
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
    // Without a tray host the icon never gets a valid geometry, so the test stops after 5 s.
    ASSERT_TRUE(waitUntil([&] { return shell.realTray.geometry().isValid(); }, 5s)) << "no tray host";

    delegate.togglePopover();
    ASSERT_TRUE(delegate.isPopoverShown());
    const QRect icon = shell.realTray.geometry();
    const QRect popover = delegate.popoverWindow()->geometry();
    // Compares the popover's top edge with the icon's bottom edge; it does not check horizontal
    // placement.
    EXPECT_GE(popover.top(), icon.bottom()) << "the popover drops below the icon";
    EXPECT_EQ(popover.size(), QSize(380, 460));
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-idle-history.png"));
    QObject *micMenu
        = delegate.popoverWindow()->rootObject()->findChild<QObject *>(QStringLiteral("micMenu"));
    ASSERT_NE(micMenu, nullptr);
    // Calls the QML menu's open and close methods by name through the meta-object system.
    QMetaObject::invokeMethod(micMenu, "open");
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-device-menu.png"));
    QMetaObject::invokeMethod(micMenu, "close");

    // The fake transcriber holds each stop request until completeStop, so the recording state
    // stays on screen long enough for both shots.
    shell.state.transcriber->holdStops = true;
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return shell.state.app->isRecording(); }));
    spinFor(1200ms);
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-recording.png"));
    saveShot(delegate.overlayController()->window(), QStringLiteral("overlay.png"));
    shell.hotkey.onUp();
    // Releasing the hotkey must have produced exactly one pending stop before it is completed with
    // "done".
    ASSERT_TRUE(waitUntil([&] { return shell.state.transcriber->waitingStops() == 1; }));
    shell.state.transcriber->completeStop(QStringLiteral("done"));
    ASSERT_TRUE(waitUntil([&] { return !shell.realTray.isRecording(); }));

    shell.state.app->setModelLoaded(false);
    // A failed model with a message gives the error state shown in popover-model-error.png.
    shell.models.set(false, QStringLiteral("The model could not be downloaded: the server did not answer."));
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-model-error.png"));

    // The third and fourth arguments, true and 0.42, give the state saved as
    // popover-downloading.png.
    shell.models.set(false, {}, true, 0.42);
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-downloading.png"));

    shell.state.app->clearHistory();
    shell.state.app->setModelLoaded(true);
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-empty.png"));

    delegate.popoverModel()->startCapture();
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-capture.png"));
    delegate.popoverModel()->stopCapture();

    // Emptying the device listing and announcing the change leads to the state saved as
    // popover-no-microphone.png.
    shell.state.audioDevices.listing.devices.clear();
    shell.state.audioDevices.change();
    saveShot(delegate.popoverWindow(), QStringLiteral("popover-no-microphone.png"));
}

// What the screen shows in a rectangle, saved for a person to look at.
QImage saveScreenArea(const QRect &area, const QString &name)
{
    spinFor(400ms);
    const QImage image = QGuiApplication::primaryScreen()
                             ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                             .toImage();
    EXPECT_TRUE(image.save(artifactPath(name)));
    return image;
}

TEST(ShellViewsRigTest, TrayIconInItsStatesWithItsTooltipAndMenu)
{
    RigShell shell;
    auto &delegate = shell.create();
    shell.models.set(true);
    shell.state.app->setModelLoaded(true);
    ASSERT_TRUE(waitUntil([&] { return shell.realTray.geometry().isValid(); }, 5s)) << "no tray host";

    // The ready tooltip names the default hotkey; the icon names below follow the state: attention
    // for a model error, and recording while recording.
    EXPECT_EQ(shell.realTray.toolTip(), "Pallex — Ready: hold Right Alt to dictate");
    EXPECT_EQ(shell.realTray.iconName(), "mic");

    shell.state.app->setModelLoaded(false);
    shell.models.set(false, QStringLiteral("Could not resolve host."));
    EXPECT_EQ(shell.realTray.iconName(), "mic.attention");
    EXPECT_EQ(shell.realTray.toolTip(), "Pallex — Needs attention: the speech model could not be loaded");

    shell.realTray.setRecording(true);
    EXPECT_EQ(shell.realTray.iconName(), "mic.recording");
    EXPECT_EQ(shell.realTray.toolTip(), "Pallex — Recording");
    shell.realTray.setRecording(false);

    // The menu is the icon's context menu, and its entries do what they say.
    QMenu *menu = shell.realTray.menu();
    // The tray item owns a QSystemTrayIcon child, and the menu must be that icon's context menu
    // rather than a separate one.
    const auto *icon = shell.realTray.findChild<QSystemTrayIcon *>();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->contextMenu(), menu);
    QStringList entries;
    for (const QAction *action : menu->actions())
        entries << action->text();
    // The empty entry is the separator between Settings… and Quit.
    EXPECT_EQ(entries, QStringList({ "Open Pallex", "Settings…", "", "Quit" }));
    menu->popup(shell.realTray.geometry().bottomLeft());
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }, 5s));
    saveScreenArea(menu->geometry(), QStringLiteral("tray-menu.png"));
    menu->close();

    // The indices follow the entries checked above: 1 is Settings… and 0 is Open Pallex.
    menu->actions()[1]->trigger();
    ASSERT_NE(delegate.settingsWindow(), nullptr);
    EXPECT_TRUE(delegate.settingsWindow()->isVisible());
    menu->actions()[0]->trigger();
    EXPECT_TRUE(delegate.isPopoverShown());
}

// The tray icons as a panel shows them, at 16 to 24 pixels, on a light and a dark
// panel: each stands out of both.
TEST(ShellViewsRigTest, TrayIconsStandOutOnLightAndDarkPanels)
{
    const QStringList names { QStringLiteral("mic"), QStringLiteral("mic.recording"),
        QStringLiteral("mic.attention") };
    const QList<QColor> panels { QColor(QStringLiteral("#f2f2f2")), QColor(QStringLiteral("#202020")) };
    const QList<int> sizes { 16, 20, 24 };
    constexpr int zoom = 4;
    // Each cell is 28 by 28 pixels, scaled by 4: 3 names times 3 sizes gives 9 columns, and 2
    // panels give 2 rows, so the sheet is 1008 by 224 pixels.
    QImage sheet(names.size() * sizes.size() * 28 * zoom, panels.size() * 28 * zoom, QImage::Format_RGB32);
    QPainter painter(&sheet);
    for (int p = 0; p < panels.size(); ++p) {
        for (int n = 0; n < names.size(); ++n) {
            const QIcon icon(QStringLiteral(":/resources/icons/tray/%1.svg").arg(names[n]));
            for (int z = 0; z < sizes.size(); ++z) {
                const int size = sizes[z];
                QImage cell(28, 28, QImage::Format_RGB32);
                cell.fill(panels[p]);
                {
                    QPainter cellPainter(&cell);
                    // A 2-pixel margin keeps even the 24-pixel icon inside the 28-pixel cell.
                    cellPainter.drawPixmap(2, 2, icon.pixmap(size, size));
                }
                // Counts the pixels of the icon's square whose lightness differs from the panel's
                // by more than 60; at 16 px the count must exceed 256 / 5 = 51.
                int standsOut = 0;
                for (int y = 2; y < 2 + size; ++y)
                    for (int x = 2; x < 2 + size; ++x)
                        standsOut += std::abs(cell.pixelColor(x, y).lightness() - panels[p].lightness()) > 60;
                // The drawing, not only its outline: a fifth of the square at least.
                EXPECT_GT(standsOut, size * size / 5) << names[n].toStdString() << " at " << size << " px on "
                                                      << panels[p].name().toStdString();
                // Drawing into a rectangle four times the cell's size enlarges the cell for a
                // person looking at the sheet.
                painter.drawImage(
                    QRect((n * sizes.size() + z) * 28 * zoom, p * 28 * zoom, 28 * zoom, 28 * zoom), cell);
            }
        }
    }
    // Painting is ended before the sheet is saved.
    painter.end();
    EXPECT_TRUE(sheet.save(artifactPath(QStringLiteral("tray-icons.png"))));
}

TEST(ShellViewsRigTest, SettingsWindow)
{
    RigShell shell;
    // Three exact rules are stored as JSON before create(), so the settings list should show 3
    // rows and hide the empty-dictionary text.
    shell.state.store->setData(PreferenceKeys::vocabularyExact,
        QByteArrayLiteral(R"({"pal ex":"Pallex","post gress":"Postgres","kube control":"kubectl"})"));
    auto &delegate = shell.create();
    delegate.showSettingsWindow();
    QQuickView *window = delegate.settingsWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitUntil([&] { return window->isExposed(); }));
    EXPECT_EQ(window->size(), QSize(860, 720));
    EXPECT_EQ(viewText(window, "currentShortcut"), "Right Alt");
    QQuickItem *rules = viewItem(window, "rulesList");
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->property("count").toInt(), 3);
    EXPECT_FALSE(viewItem(window, "emptyDictionary")->isVisible());

    // The footer names the product; without a release feed it says where updates come
    // from instead of offering a check that cannot run.
    EXPECT_EQ(viewText(window, "productName"), "Pallex");
    EXPECT_TRUE(viewItem(window, "updatesFromPackageSource")->isVisible());
    EXPECT_FALSE(viewItem(window, "checkForUpdatesButton")->isVisible());

    QImage shown;
    saveShot(window, QStringLiteral("settings.png"), &shown);
    // The dark surface, with text drawn on it.
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, 8).name(), "#2a2a2a");
    // Counts pixels with lightness above 150 across the whole shot; more than 500 is taken as text
    // drawn on the surface.
    int light = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            light += shown.pixelColor(x, y).lightness() > 150;
    EXPECT_GT(light, 500) << "no text on the window";

    // Setting a feed URL on the updater switches the footer from the package-source note to the
    // check button while the window stays open.
    shell.updater->setFeedUrl(QUrl(QStringLiteral("https://example.org/pallex/feed.json")));
    EXPECT_FALSE(viewItem(window, "updatesFromPackageSource")->isVisible());
    EXPECT_TRUE(viewItem(window, "checkForUpdatesButton")->isVisible());
}

TEST(ShellViewsRigTest, OverlayLeavesTheFocusWithTheTextField)
{
    RigShell shell;
    auto &delegate = shell.create();
    // A line edit in its own window holds the keyboard focus before dictation starts.
    QLineEdit field;
    field.setWindowTitle(QStringLiteral("Target"));
    field.show();
    field.activateWindow();
    field.setFocus();
    // Activation is asynchronous, so the test waits for both the widget's focus and a focus window
    // before recording which window has it.
    ASSERT_TRUE(waitUntil([&] { return field.hasFocus() && QGuiApplication::focusWindow() != nullptr; }));
    QWindow *focused = QGuiApplication::focusWindow();

    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return delegate.overlayController()->window() != nullptr; }));
    QQuickView *overlay = delegate.overlayController()->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }));
    // Gives any activation that showing the overlay might cause time to happen before focus is
    // checked.
    spinFor(500ms);
    EXPECT_EQ(QGuiApplication::focusWindow(), focused);
    EXPECT_FALSE(overlay->isActive());
    EXPECT_TRUE(field.hasFocus());

    // Bottom centre of the screen.
    const QRect screen = overlay->screen()->geometry();
    // Horizontally centred to within 2 pixels, with its top edge in the lower half of the screen.
    EXPECT_NEAR(overlay->geometry().center().x(), screen.center().x(), 2);
    EXPECT_GT(overlay->geometry().top(), screen.center().y());
}

} // namespace
} // namespace pallex::test
