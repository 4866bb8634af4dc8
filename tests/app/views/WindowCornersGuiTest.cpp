// SPDX-License-Identifier: MIT
#include "app/views/WindowCorners.h"

#include "fakes/FakeCompositor.h"
#include "fakes/MainLoopWait.h"

#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

// The region is in window-local pixels, so a 380 x 460 window spans columns 0 to 379 and rows 0 to
// 459. With radius 10, (2,2) falls in the cut-off corner while (3,3) is kept, and points 10 pixels
// along an edge from a corner are kept. (380,230) lies one column past the right edge and is
// expected outside.
TEST(WindowCornersGuiTest, RoundedRegionLeavesOutTheCornersOnly)
{
    const QRegion region = WindowCorners::roundedRegion(QSize(380, 460), 10);
    struct Case {
        QPoint point;
        bool inside;
    };
    const Case cases[] = {
        { { 0, 0 }, false },
        { { 379, 0 }, false },
        { { 0, 459 }, false },
        { { 379, 459 }, false },
        { { 2, 2 }, false },
        { { 377, 457 }, false }, // still in the cut-off corner
        { { 3, 3 }, true },
        { { 376, 456 }, true }, // just inside the quarter circle
        { { 10, 0 }, true },
        { { 0, 10 }, true },
        { { 369, 0 }, true },
        { { 379, 449 }, true },
        { { 190, 0 }, true },
        { { 0, 230 }, true },
        { { 190, 230 }, true },
        { { 380, 230 }, false },
    };
    // The streamed point names the failing case, because the expectation alone shows only two
    // booleans.
    for (const auto &c : cases)
        EXPECT_EQ(region.contains(c.point), c.inside) << c.point.x() << "," << c.point.y();
    // Mirror images: the four corners are cut alike.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            // Only the 10 x 10 corner square is compared, because with radius 10 nothing outside
            // it is cut. Each top-left pixel must match its three mirror images in the other
            // corners.
            const bool topLeft = region.contains(QPoint(x, y));
            EXPECT_EQ(region.contains(QPoint(379 - x, y)), topLeft);
            EXPECT_EQ(region.contains(QPoint(x, 459 - y)), topLeft);
            EXPECT_EQ(region.contains(QPoint(379 - x, 459 - y)), topLeft);
        }

    // A radius of 0 gives the plain full rectangle.
    EXPECT_EQ(WindowCorners::roundedRegion(QSize(40, 20), 0), QRegion(0, 0, 40, 20));
    // A radius larger than the shape allows is cut down to half its smaller side.
    EXPECT_EQ(
        WindowCorners::roundedRegion(QSize(40, 20), 50), WindowCorners::roundedRegion(QSize(40, 20), 10));
    // An empty size yields an empty region whatever the radius.
    EXPECT_TRUE(WindowCorners::roundedRegion(QSize(), 10).isEmpty());
}

// A view whose root is a rounded rectangle 200 x 40.
struct View {
    // The folder is declared first, so it is destroyed last and the QML file stays on disk while
    // the view lives.
    QTemporaryDir folder;
    // The engine is declared before the view because the view's initializer takes its address.
    QQmlEngine engine;
    QQuickView view { &engine, nullptr };
    View()
    {
        QFile file(folder.filePath(QStringLiteral("Capsule.qml")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("import QtQuick\nRectangle { width: 200; height: 40; radius: 10; color: \"#2a2a2a\" }\n");
        file.close();
        // The window takes its size from the root Rectangle, 200 x 40, which the mask check in the
        // test relies on.
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        view.setSource(QUrl::fromLocalFile(file.fileName()));
        EXPECT_EQ(view.status(), QQuickView::Ready);
    }
};

// Runs once without and once with a compositor, each time with a fresh view.
TEST(WindowCornersGuiTest, TranslucentOnlyWithACompositorAndMaskedEitherWay)
{
    for (const bool compositing : { false, true }) {
        SCOPED_TRACE(compositing ? "compositing" : "no compositor");
        FakeCompositor compositor;
        compositor.compositing = compositing;
        View view;
        WindowCorners corners(view.view, compositor);
        corners.prepare();
        EXPECT_EQ(corners.isTranslucent(), compositing);
        EXPECT_EQ(view.view.requestedFormat().alphaBufferSize() > 0, compositing);
        // Without a compositor the window's clear colour is the rectangle's own #2a2a2a; with one
        // it is transparent.
        EXPECT_EQ(view.view.color(), compositing ? QColor(Qt::transparent) : QColor(0x2a, 0x2a, 0x2a));
        EXPECT_EQ(view.view.mask(), WindowCorners::roundedRegion(QSize(200, 40), 10));

        // The mask follows the window's size; the kind of window stays.
        view.view.show();
        // The compositor is flipped after the first prepare, and prepare is then called again, to
        // show that translucency stays as first chosen.
        compositor.compositing = !compositing;
        view.view.resize(260, 40);
        // The mask is polled because the resize reaches it only through the event loop.
        EXPECT_TRUE(
            waitUntil([&] { return view.view.mask() == WindowCorners::roundedRegion(QSize(260, 40), 10); }));
        corners.prepare();
        EXPECT_EQ(corners.isTranslucent(), compositing);
    }
}

} // namespace
} // namespace pallex::test
