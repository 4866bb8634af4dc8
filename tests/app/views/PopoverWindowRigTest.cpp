// SPDX-License-Identifier: MIT
// The popover's window on a real X display: rounded corners that show the window
// beneath them with and without a compositing manager, and the pointer grab that lets
// a press outside close the popover without reaching the window it landed on, while
// the search field keeps the keyboard.
#include "app/platform/linux/X11Compositor.h"
#include "app/platform/linux/X11PointerGrab.h"
#include "app/support/PreferenceKeys.h"
#include "app/views/PopoverViewModel.h"
#include "app/views/PopoverWindow.h"
#include "fakes/MainLoopWait.h"
#include "fakes/ShellHarness.h"
#include "support/TestArtifacts.h"

#include <QDir>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QQuickItem>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>
#include <gtest/gtest.h>

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// A plain red window that counts the presses it receives.
class Underlay : public QWidget {
public:
    Underlay()
    {
        setWindowFlags(Qt::FramelessWindowHint);
        QPalette red = palette();
        red.setColor(QPalette::Window, Qt::red);
        setPalette(red);
        setAutoFillBackground(true);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// The user's hands, through XTest: clicks of the first button and typed letters.
class User {
public:
    User()
        : display_(XOpenDisplay(nullptr))
    {
    }
    ~User()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    void click(QPoint at)
    {
        XTestFakeMotionEvent(display_, -1, at.x(), at.y(), CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
    }
    void type(const char *letters)
    {
        for (const char *letter = letters; *letter; ++letter) {
            const char name[2] = { *letter, 0 };
            const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
            XTestFakeKeyEvent(display_, code, True, CurrentTime);
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        XFlush(display_);
    }

private:
    Display *display_;
};

struct PopoverShell : ShellHarness {
    X11Compositor realCompositor;
    X11PointerGrab realPointerGrab;
    Underlay underlay;
    PopoverShell()
    {
        compositor = &realCompositor;
        pointerGrab = &realPointerGrab;
        state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    }
    // Shows the popover over the red window, which covers the screen.
    PopoverWindow &open()
    {
        underlay.setGeometry(QGuiApplication::primaryScreen()->geometry());
        underlay.show();
        EXPECT_TRUE(
            waitUntil([&] { return underlay.windowHandle() && underlay.windowHandle()->isExposed(); }));
        AppDelegate &shown = delegate ? *delegate : create();
        shown.showPopover();
        PopoverWindow &window = *shown.popoverWindow();
        EXPECT_TRUE(waitUntil([&] { return window.isExposed(); }));
        spinFor(500ms);
        return window;
    }
    // What the display shows around the popover.
    QImage screenAround(const PopoverWindow &window) const
    {
        const QRect area = window.geometry().adjusted(-20, -20, 20, 20);
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .toImage();
    }
};

// The shot's pixel at a point of the popover (the shot starts 20 pixels outside it).
QColor at(const QImage &shot, int x, int y)
{
    return shot.pixelColor(x + 20, y + 20);
}

void expectRoundedCorners(const QImage &shot, QSize size)
{
    const QColor red(Qt::red);
    const QColor surface(0x2a, 0x2a, 0x2a);
    const int w = size.width(), h = size.height();
    // The corner pixels show the window beneath; a little inside is the popover.
    for (const QPoint corner : { QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1) })
        EXPECT_EQ(at(shot, corner.x(), corner.y()), red) << corner.x() << "," << corner.y();
    for (const QPoint edge : { QPoint(w / 2, 0), QPoint(0, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, h - 1),
             QPoint(4, 4), QPoint(w - 5, h - 5) })
        EXPECT_EQ(at(shot, edge.x(), edge.y()), surface) << edge.x() << "," << edge.y();
}

TEST(PopoverWindowRigTest, CornersAreRoundWithAndWithoutACompositor)
{
    {
        PopoverShell shell;
        ASSERT_FALSE(shell.realCompositor.isCompositing()) << "the rig's display has no compositor";
        PopoverWindow &window = shell.open();
        EXPECT_FALSE(window.corners().isTranslucent());
        const QImage shot = shell.screenAround(window);
        shot.save(artifactPath(QStringLiteral("popover-corners.png")));
        expectRoundedCorners(shot, window.size());
    }

    const QString manager = QStandardPaths::findExecutable(QStringLiteral("xcompmgr"));
    if (manager.isEmpty())
        GTEST_SKIP() << "xcompmgr is not installed";
    QProcess compositing;
    compositing.start(manager, {});
    ASSERT_TRUE(compositing.waitForStarted());
    PopoverShell shell;
    ASSERT_TRUE(waitUntil([&] { return shell.realCompositor.isCompositing(); }));
    PopoverWindow &window = shell.open();
    EXPECT_TRUE(window.corners().isTranslucent());
    QImage shot = shell.screenAround(window);
    shot.save(artifactPath(QStringLiteral("popover-corners-composited.png")));
    expectRoundedCorners(shot, window.size());

    // The compositor goes away; the translucent window keeps its corners.
    compositing.terminate();
    compositing.waitForFinished(5000);
    ASSERT_TRUE(waitUntil([&] { return !shell.realCompositor.isCompositing(); }));
    shell.delegate->popoverDidClose();
    shell.open();
    shot = shell.screenAround(window);
    shot.save(artifactPath(QStringLiteral("popover-corners-compositor-gone.png")));
    expectRoundedCorners(shot, window.size());
}

TEST(PopoverWindowRigTest, APressOutsideClosesItAndReachesNothingElse)
{
    PopoverShell shell;
    PopoverWindow &window = shell.open();
    ASSERT_TRUE(waitUntil([&] { return window.hasPointerGrab(); }));
    const QRect popover = window.geometry();
    User user;

    // Inside: the search field takes the click and the keyboard.
    user.click(popover.topLeft() + QPoint(120, 65));
    user.type("kate");
    ASSERT_TRUE(waitUntil([&] {
        return shell.delegate->popoverModel()->searchText() == QStringLiteral("kate");
    })) << shell.delegate->popoverModel()->searchText().toStdString();
    EXPECT_TRUE(shell.delegate->isPopoverShown());

    // A rounded corner is outside too.
    user.click(popover.topLeft());
    ASSERT_TRUE(waitUntil([&] { return !shell.delegate->isPopoverShown(); }));
    EXPECT_FALSE(shell.state.app->isPopoverVisible());
    spinFor(200ms);
    EXPECT_EQ(shell.underlay.presses, 0) << "the press that closed the popover went on";

    // On another window, after the tray's 0.3 s: closed, and the window gets nothing.
    spinFor(350ms);
    shell.open();
    ASSERT_TRUE(waitUntil([&] { return window.hasPointerGrab(); }));
    user.click(popover.topLeft() + QPoint(-10, popover.height() / 2));
    ASSERT_TRUE(waitUntil([&] { return !shell.delegate->isPopoverShown(); }));
    spinFor(200ms);
    EXPECT_EQ(shell.underlay.presses, 0);

    // With the popover gone the pointer is free again.
    user.click(popover.topLeft() + QPoint(-10, popover.height() / 2));
    EXPECT_TRUE(waitUntil([&] { return shell.underlay.presses == 1; }));
}

} // namespace
} // namespace pallex::test
