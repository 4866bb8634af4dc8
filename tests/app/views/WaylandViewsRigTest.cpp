// SPDX-License-Identifier: MIT
// Pallex's own windows in a Wayland session (scripts/rig.sh --wayland): they go through
// XWayland, where the overlay leaves the keyboard focus with the native Wayland window
// that gets the text and shows where the user sees it.
// What the compositor shows is read back with grim and saved for a person to look at.
#include "app/views/FloatingOverlayController.h"
#include "fakes/MainLoopWait.h"
#include "fakes/ShellHarness.h"
#include "support/TestArtifacts.h"
#include "support/WaylandEditor.h"

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQuickView>

#include <gtest/gtest.h>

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

// Disabled: on sway the native window lost the focus once in two runs while the overlay
// showed (the cause is not found yet), and KWin offers no screen copy for grim. Run it
// with --gtest_also_run_disabled_tests.
TEST(WaylandViewsRigTest, DISABLED_TheOverlayLeavesTheFocusWithANativeWindowAndShowsOnScreen)
{
    if (qEnvironmentVariable("PALLEX_RIG_MODE") != QStringLiteral("wayland"))
        GTEST_SKIP() << "runs under scripts/rig.sh --wayland";
    // Run as Pallex runs its windows in this session (the test main chose it).
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    WaylandEditor editor;
    ASSERT_TRUE(editor.waitForFocus());
    spinFor(500ms);
    const QImage before = screenshot(QStringLiteral("wayland-before.png"));
    ASSERT_FALSE(before.isNull()) << "grim could not read the screen";

    ShellHarness shell;
    AppDelegate &delegate = shell.create();
    shell.models.set(true);
    shell.state.app->setModelLoaded(true);
    shell.state.transcriber->holdStops = true;
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return delegate.overlayController()->window() != nullptr; }));
    QQuickView *overlay = delegate.overlayController()->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }));
    spinFor(800ms); // the fade-in

    EXPECT_TRUE(editor.hasFocus());
    EXPECT_EQ(editor.focusLosses(), 0);
    const QImage withOverlay = screenshot(QStringLiteral("wayland-overlay.png"));
    const QRect overlayArea = overlay->geometry();
    EXPECT_TRUE(before.rect().contains(overlayArea)) << overlayArea.x() << "," << overlayArea.y();
    EXPECT_GT(overlayArea.center().y(), before.height() / 2) << "the overlay sits in the lower half";
    EXPECT_GT(changedShare(before, withOverlay, overlayArea), 0.3) << "the overlay is not on the screen";

    shell.hotkey.onUp();
    ASSERT_TRUE(waitUntil([&] { return shell.state.transcriber->waitingStops() == 1; }));
    shell.state.transcriber->completeStop(QString());
    EXPECT_TRUE(waitUntil([&] { return delegate.overlayController()->window() == nullptr; }, 5s));
}

} // namespace
} // namespace pallex::test
