// SPDX-License-Identifier: MIT
#include "app/views/PopoverWindow.h"

#include "app/support/PreferenceKeys.h"
#include "fakes/MainLoopWait.h"
#include "fakes/ShellHarness.h"

#include <QMouseEvent>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// Builds a left-button press at a point in window coordinates, with the matching global position,
// and delivers it with sendEvent so the window has handled it before press returns; no release
// follows.
void press(QWindow &window, QPointF at)
{
    QMouseEvent event(
        QEvent::MouseButtonPress, at, window.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &event);
}

TEST(PopoverWindowGuiTest, APressOutsideTheRoundedShapeDismissesIt)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    auto &delegate = shell.create();
    delegate.showPopover();
    PopoverWindow &window = *delegate.popoverWindow();
    // The grab is taken after the window shows rather than during showPopover, so the test polls
    // until the window reports it, then checks that the request reached the fake.
    ASSERT_TRUE(waitUntil([&] { return window.hasPointerGrab(); }));
    EXPECT_TRUE(shell.fakePointerGrab.isHeld);
    // The spy is made after the first show, so it counts only dismissals caused by the presses
    // below.
    QSignalSpy dismissed(&window, &PopoverWindow::dismissed);

    // Both points lie inside the rounded shape, so neither may dismiss the popover or release it.
    press(window, QPointF(190, 230));
    press(window, QPointF(10, 10));
    EXPECT_EQ(dismissed.count(), 0);
    EXPECT_TRUE(delegate.isPopoverShown());

    // Three points outside the shape: a pixel inside the top-left corner's rounding, one far to
    // the left, and one just below the bottom edge. Each pass reopens the popover, because the
    // previous press closed it.
    for (const QPointF outside : { QPointF(1, 1), QPointF(-300, 40), QPointF(190, 461) }) {
        delegate.showPopover();
        ASSERT_TRUE(waitUntil([&] { return window.hasPointerGrab(); }));
        press(window, outside);
        EXPECT_FALSE(delegate.isPopoverShown()) << outside.x() << "," << outside.y();
        EXPECT_FALSE(shell.fakePointerGrab.isHeld);
    }
    // One dismissal per pass of the loop and none for the two inside presses gives exactly 3.
    EXPECT_EQ(dismissed.count(), 3);
}

TEST(PopoverWindowGuiTest, ARefusedGrabIsTriedAgainWhileShown)
{
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    // Every grab request is refused from here on, so the window must keep asking while it is
    // shown.
    shell.fakePointerGrab.allowed = false;
    auto &delegate = shell.create();
    delegate.showPopover();
    PopoverWindow &window = *delegate.popoverWindow();
    // Three or more attempts show that a refusal is retried rather than given up after one try.
    ASSERT_TRUE(waitUntil([&] { return shell.fakePointerGrab.grabs >= 3; }));
    EXPECT_FALSE(window.hasPointerGrab());
    shell.fakePointerGrab.allowed = true;
    EXPECT_TRUE(waitUntil([&] { return window.hasPointerGrab(); }));

    // Hidden, it stops asking.
    delegate.popoverDidClose();
    EXPECT_FALSE(shell.fakePointerGrab.isHeld);
    // With the popover hidden, the attempt count must stay the same for 200 ms of event
    // processing.
    const int grabs = shell.fakePointerGrab.grabs;
    spinFor(200ms);
    EXPECT_EQ(shell.fakePointerGrab.grabs, grabs);
}

} // namespace
} // namespace pallex::test
