// SPDX-License-Identifier: MIT
// The clipboard of a Wayland session without data control (GNOME), through XWayland's
// CLIPBOARD selection (scripts/rig.sh --wayland): sway's XWayland, like mutter's, shares
// it with the Wayland clipboard, which wl-copy and wl-paste, native Wayland clients,
// write and read. The compositor without data control is stood in for; DISPLAY names the
// rig's XWayland. And an owner that never answers, on any X display of a rig.
#include "app/dictation/PasteboardSnapshot.h"
#include "app/platform/linux/WaylandSession.h"
#include "app/platform/linux/X11SelectionPasteboard.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "support/PastingApp.h"
#include "support/StandInCompositor.h"
#include "support/TempDir.h"
#include "support/WaylandClipboardTools.h"

#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

// Xlib last: its macros (None, Bool) clash with other headers.
#include "support/X11TestWindow.h"

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

// The MIME types on the clipboard. wl-copy also offers text under X11's names (STRING,
// TEXT, UTF8_STRING), which the bridge turns into MIME types and cannot bring back.
QStringList pastedTypes()
{
    return wlPasteTypes().filter(QStringLiteral("/"));
}

// Larger than one chunk of the compositor's bridge: it arrives in pieces (INCR), and is
// served back in one property.
QByteArray largeBytes()
{
    QRandomGenerator random(7);
    QByteArray bytes(3 << 19, Qt::Uninitialized);
    for (char &byte : bytes) {
        byte = static_cast<char>(random.bounded(256));
    }
    return bytes;
}

// sway hands XWayland the seat, and with it the clipboard's bridge, when an X11 window
// first has the focus, and offers the Wayland clipboard to X11 only while an X11 window
// has it; mutter bridges both ways from its start. An X11 window keeps the focus.
std::unique_ptr<X11TestWindow> focusAnX11Window()
{
    auto window = std::make_unique<X11TestWindow>("Bridge", "bridge");
    const bool isShown = window->isOpen() && waitUntil([] {
        return runToEnd(QStringLiteral("swaymsg"), { "-t", "get_tree" }).contains("\"Bridge\"");
    });
    return isShown ? std::move(window) : nullptr;
}

} // namespace

TEST(X11SelectionPasteboardRigTest, WithoutDataControlThePasteGoesThroughXWaylandAndTheClipboardComesBack)
{
    if (qEnvironmentVariable("PALLEX_RIG_MODE") != QStringLiteral("wayland")) {
        GTEST_SKIP() << "runs under scripts/rig.sh --wayland";
    }
    if (qEnvironmentVariable("PALLEX_RIG_COMPOSITOR") == QStringLiteral("kwin")) {
        GTEST_SKIP() << "KWin offers data control; sway's XWayland stands in for GNOME's";
    }
    const auto x11Window = focusAnX11Window();
    ASSERT_TRUE(x11Window);
    TempDir dir;
    StandInCompositor compositor(dir.path());
    ASSERT_TRUE(compositor.isRunning());
    const QByteArray realDisplay = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", QByteArray(compositor.socketPath().c_str()));
    LogCapture log;
    WaylandSession session = WaylandSession::open();
    qputenv("WAYLAND_DISPLAY", realDisplay);
    EXPECT_TRUE(log.logged("[Pallex] Wayland session: clipboard through XWayland's CLIPBOARD selection, keys "
                           "through none, focused window through none"));
    Pasteboard &pasteboard = *session.pasteboard;

    struct Case {
        const char *type; // as given to wl-copy
        QByteArray bytes;
    };
    const Case cases[] = {
        { "text/plain;charset=utf-8", QByteArray("before, with ümlauts\nand two lines") },
        { "text/html", QByteArray("<meta charset=\"utf-8\"><b>bold</b> <i>before</i>") },
        { "image/png", smallPng(5, 4, Qt::darkCyan) },
        { "application/x-pallex-test", largeBytes() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        runToEnd(QStringLiteral("wl-copy"), { "--type", c.type }, c.bytes);
        ASSERT_TRUE(waitUntil([&] { return wlPaste(QString::fromUtf8(c.type)) == c.bytes; }));
        const QStringList typesBefore = pastedTypes();
        ASSERT_TRUE(waitUntil([&] { return pasteboard.itemCount() == 1; }));
        const PasteboardSnapshot snapshot = PasteboardSnapshot::take(pasteboard);

        pasteboard.clearContents();
        ASSERT_TRUE(pasteboard.writeString(QStringLiteral("hello wörld")));
        const std::int64_t written = pasteboard.changeCount();
        EXPECT_EQ(pasteboard.string(Pasteboard::plainTextType), QStringLiteral("hello wörld"));
        EXPECT_EQ(
            wlPaste(QStringLiteral("text/plain;charset=utf-8")), QStringLiteral("hello wörld").toUtf8());
        EXPECT_EQ(pasteboard.changeCount(), written);

        snapshot.restore(pasteboard);
        EXPECT_TRUE(waitUntil([&] { return pastedTypes() == typesBefore; }))
            << pastedTypes().join(' ').toStdString() << " | " << typesBefore.join(' ').toStdString();
        for (const QString &type : typesBefore) {
            EXPECT_EQ(wlPaste(type), c.bytes) << type.toStdString();
        }
    }

    // A copy in a Wayland window takes the selection: the restore must see it.
    const std::int64_t owned = pasteboard.changeCount();
    runToEnd(QStringLiteral("wl-copy"), {}, "copied later");
    EXPECT_TRUE(waitUntil([&] { return pasteboard.changeCount() > owned; }));
    EXPECT_TRUE(waitUntil(
        [&] { return pasteboard.string(Pasteboard::plainTextType) == QStringLiteral("copied later"); }));
}

TEST(X11SelectionPasteboardRigTest, AnOwnerThatNeverAnswersIsWaitedForOnce)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "runs under scripts/rig.sh";
    }
    auto pasteboard = X11SelectionPasteboard::create();
    ASSERT_TRUE(pasteboard);
    const std::int64_t before = pasteboard->changeCount();
    // Another client takes the selection and never handles an event.
    const std::unique_ptr<Display, int (*)(Display *)> display(XOpenDisplay(nullptr), &XCloseDisplay);
    Display *silent = display.get();
    ASSERT_NE(silent, nullptr);
    const Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
    XSync(silent, False);
    EXPECT_TRUE(waitUntil([&] { return pasteboard->changeCount() > before; }));

    LogCapture log;
    EXPECT_EQ(pasteboard->itemCount(), 0);
    EXPECT_EQ(pasteboard->types(0), QStringList());
    EXPECT_EQ(pasteboard->string(Pasteboard::plainTextType), std::nullopt);
    EXPECT_EQ(log.count(Log::Channel::systemLog,
                  "[Pallex] X11 clipboard: the clipboard's owner did not send its TARGETS within 2000 ms"),
        1);

    // Its own text it serves, and reads without asking anyone.
    ASSERT_TRUE(pasteboard->writeString(QStringLiteral("after the silence")));
    EXPECT_EQ(pasteboard->string(Pasteboard::plainTextType), QStringLiteral("after the silence"));
}
