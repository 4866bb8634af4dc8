// SPDX-License-Identifier: MIT
// Pallex's own windows in a Wayland session (scripts/rig.sh --wayland, sway and KWin):
// they go through XWayland, where the overlay leaves the keyboard focus and the typed keys
// with the native Wayland window that gets the text, and the overlay and the popover show
// where the user sees them.
// What the compositor shows is read back with grim and saved for a person to look at.
#include "app/platform/linux/WaylandConnection.h"
#include "app/platform/linux/WaylandKeystrokePoster.h"
#include "app/support/PreferenceKeys.h"
#include "app/views/FloatingOverlayController.h"
#include "fakes/MainLoopWait.h"
#include "fakes/ShellHarness.h"
#include "support/TestArtifacts.h"
#include "support/WaylandEditor.h"

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQuickView>
#include <QScreen>

#include <gtest/gtest.h>

#include <optional>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// The whole output as the compositor shows it, saved under `name`.
QImage screenshot(const QString &name)
{
    const QString path = artifactPath(name);
    QProcess grim;
    grim.start(QStringLiteral("grim"), { path });
    if (!grim.waitForFinished(10000) || grim.exitCode() != 0)
        return {};
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

// The share of the area's pixels that differ between the two images.
double changedShare(const QImage &before, const QImage &after, const QRect &area)
{
    const QRect inside = area & before.rect() & after.rect();
    if (inside.isEmpty())
        return 0;
    long changed = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            changed += before.pixel(x, y) != after.pixel(x, y);
    return static_cast<double>(changed) / (static_cast<double>(area.width()) * area.height());
}

bool isKWin()
{
    return qEnvironmentVariable("PALLEX_RIG_COMPOSITOR") == QStringLiteral("kwin");
}

// KWin offers no screen copy to grim: there the windows' places are checked, not what the
// output shows.
QImage screenshotWhereItWorks(const QString &name)
{
    return isKWin() ? QImage() : screenshot(name);
}

// Keys typed as the user types them, through the compositor's synthetic keyboard.
class Typist {
public:
    Typist()
        : connection_(WaylandConnection::open())
        , keys_(connection_)
    {
    }
    bool isReady() const { return keys_.backend() != WaylandKeystrokePoster::Backend::none; }
    // Key codes of the letters f, a, d, e.
    void typeFade()
    {
        for (const std::uint16_t code : { 3, 0, 2, 14 }) {
            keys_.postKeyEvent(code, true, 0);
            keys_.postKeyEvent(code, false, 0);
        }
    }

private:
    std::shared_ptr<WaylandConnection> connection_;
    WaylandKeystrokePoster keys_;
};

class WaylandViewsRigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("PALLEX_RIG_MODE") != QStringLiteral("wayland"))
            GTEST_SKIP() << "runs under scripts/rig.sh --wayland";
        // Run as Pallex runs its windows in this session (the test main chose it).
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        editor.emplace();
        ASSERT_TRUE(editor->waitForFocus());
        // Not the first launch: the popover that one opens by itself is a window of its own.
        shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
        spinFor(500ms);
    }

    std::optional<WaylandEditor> editor; // the native window, started once the test runs
    ShellHarness shell;
};

TEST_F(WaylandViewsRigTest, TheOverlayLeavesTheFocusAndTheKeysWithANativeWindowAndShowsOnScreen)
{
    Typist typist;
    ASSERT_TRUE(typist.isReady());
    const QImage before = screenshotWhereItWorks(QStringLiteral("wayland-before.png"));
    ASSERT_TRUE(isKWin() || !before.isNull()) << "grim could not read the screen";

    AppDelegate &delegate = shell.create();
    shell.models.set(true);
    shell.state.app->setModelLoaded(true);
    shell.state.transcriber->holdStops = true;
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return delegate.overlayController()->window() != nullptr; }));
    QQuickView *overlay = delegate.overlayController()->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }));
    spinFor(800ms); // the fade-in

    EXPECT_TRUE(editor->hasFocus());
    EXPECT_EQ(editor->focusLosses(), 0);
    typist.typeFade();
    EXPECT_TRUE(waitUntil([&] { return editor->text() == QStringLiteral("fade"); }))
        << editor->text().toStdString();
    const QRect overlayArea = overlay->geometry();
    const QRect output = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(output.contains(overlayArea)) << overlayArea.x() << "," << overlayArea.y();
    EXPECT_GT(overlayArea.center().y(), output.height() / 2) << "the overlay sits in the lower half";
    if (!before.isNull()) {
        const QImage withOverlay = screenshot(QStringLiteral("wayland-overlay.png"));
        EXPECT_GT(changedShare(before, withOverlay, overlayArea), 0.3) << "the overlay is not on the screen";
    }

    shell.hotkey.onUp();
    ASSERT_TRUE(waitUntil([&] { return shell.state.transcriber->waitingStops() == 1; }));
    shell.state.transcriber->completeStop(QString());
    EXPECT_TRUE(waitUntil([&] { return delegate.overlayController()->window() == nullptr; }, 5s));
    EXPECT_TRUE(editor->hasFocus());
    EXPECT_EQ(editor->focusLosses(), 0);
}

TEST_F(WaylandViewsRigTest, ThePopoverOpensWholeOnTheOutput)
{
    const QImage before = screenshotWhereItWorks(QStringLiteral("wayland-before-popover.png"));
    ASSERT_TRUE(isKWin() || !before.isNull()) << "grim could not read the screen";
    AppDelegate &delegate = shell.create();
    delegate.showPopover();
    PopoverWindow *popover = delegate.popoverWindow();
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(waitUntil([&] { return popover->isExposed(); }));
    spinFor(800ms); // the compositor's placement and the first frames

    // Where the compositor put it (it may place a new window itself).
    const QRect area = popover->geometry();
    const QRect output = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(output.contains(area))
        << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
    if (!before.isNull()) {
        const QImage withPopover = screenshot(QStringLiteral("wayland-popover.png"));
        EXPECT_GT(changedShare(before, withPopover, area), 0.5) << "the popover is not where it says";
    }
}

} // namespace
} // namespace pallex::test
