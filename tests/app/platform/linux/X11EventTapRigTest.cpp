// SPDX-License-Identifier: MIT
// The shortcut on a real X server: keys injected through XTest, a focused window of
// another client that notes what reaches it.
#include "app/platform/linux/X11EventTap.h"
#include "app/platform/linux/XTestKeystrokePoster.h"
#include "app/shortcut/GlobalHotkeyManager.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "support/HotkeyReports.h"

#include <QProcess>

#include <gtest/gtest.h>

// Xlib last: its macros (None, Bool) clash with other headers.
#include "support/X11TestWindow.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

using Keys = std::vector<std::string>;

struct X11EventTapRigTest : ::testing::Test, HotkeyReports {
    LogCapture log;
    X11TestWindow client;
    X11KeyInjector keyboard;
    X11EventTap tap;
    GlobalHotkeyManager manager;

    void SetUp() override
    {
        ASSERT_TRUE(client.isOpen() && keyboard.display()) << "run under scripts/rig.sh";
        manager.setEventTap(&tap);
        listenTo(manager);
    }
    void run(const Shortcut &s)
    {
        manager.configure(s.keyCode, s.modifiers, s.isModifierOnly, s.deviceFlags);
        manager.start();
        ASSERT_TRUE(manager.isRunning());
        client.takeKeys();
    }
    // One key event; the tap answers from the main loop (a frozen keyboard waits for it).
    void key(KeySym sym, bool down)
    {
        ASSERT_TRUE(keyboard.key(sym, down)) << XKeysymToString(sym);
        spinFor(40ms);
    }
    void tapKey(KeySym sym)
    {
        key(sym, true);
        key(sym, false);
    }
    std::vector<std::string> takeReports()
    {
        spinFor(20ms);
        return std::exchange(reports, {});
    }
};

} // namespace

TEST_F(X11EventTapRigTest, RightAltIsSwallowedAndReportedWhileOtherKeysPass)
{
    run(Shortcut::storedDefault());

    key(XK_Alt_R, true);
    key(XK_Alt_R, false);
    EXPECT_EQ(takeReports(), (Keys { "down", "up" }));
    EXPECT_EQ(client.takeKeys(), Keys {});

    key(XK_Alt_L, true);
    key(XK_Alt_L, false);
    EXPECT_EQ(takeReports(), Keys {});
    EXPECT_EQ(client.takeKeys(), (Keys { "+Alt_L", "-Alt_L" }));

    // Letters typed while the shortcut is held reach the focused window.
    key(XK_Alt_R, true);
    tapKey(XK_a);
    tapKey(XK_b);
    key(XK_Alt_R, false);
    EXPECT_EQ(takeReports(), (Keys { "down", "up" }));
    const Keys keys = client.takeKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "+Alt_R"), 0);
    for (const char *k : { "+a", "-a", "+b", "-b" })
        EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
}

TEST_F(X11EventTapRigTest, AltSpaceIsSwallowedWhileCtrlAltSpacePasses)
{
    run(Shortcut::storedDefault());
    // Reconfigured while running: the new keys are grabbed, the old ones released.
    run({ Shortcut::spaceKeyCode, Shortcut::altBit, false, 0 });
    tapKey(XK_Alt_R);
    EXPECT_EQ(client.takeKeys(), (Keys { "+Alt_R", "-Alt_R" }));

    key(XK_Alt_L, true);
    tapKey(XK_space);
    key(XK_Alt_L, false);
    EXPECT_EQ(takeReports(), (Keys { "down", "up" }));
    EXPECT_EQ(client.takeKeys(), (Keys { "+Alt_L", "-Alt_L" }));

    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    tapKey(XK_space);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    EXPECT_EQ(takeReports(), Keys {});
    EXPECT_EQ(
        client.takeKeys(), (Keys { "+Control_L", "+Alt_L", "+space", "-space", "-Alt_L", "-Control_L" }));
}

TEST_F(X11EventTapRigTest, CaptureRecordsShortcutsAndNothingReachesTheWindow)
{
    run(Shortcut::storedDefault());
    // Keymaps of the evdev family name the F13 key XF86Tools.
    const KeySym f13 = XKeysymToKeycode(keyboard.display(), XK_F13) ? XK_F13 : XF86XK_Tools;
    struct Case {
        const char *name;
        std::vector<KeySym> down; // pressed in order, released in reverse
        std::optional<Captured> result;
    };
    const Case cases[] = {
        { "right Alt", { XK_Alt_R }, Captured { 0x80000, 0x40, 0 } },
        { "Ctrl+Alt+K", { XK_Control_L, XK_Alt_L, XK_k }, Captured { 0xC0000, 0, 40 } },
        { "F13", { f13 }, Captured { 0, 0, 105 } },
        { "Escape", { XK_Escape }, std::nullopt },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        manager.beginCaptureMode();
        spinFor(20ms);
        for (KeySym sym : c.down)
            key(sym, true);
        for (auto it = c.down.rbegin(); it != c.down.rend(); ++it)
            key(*it, false);
        const Keys got = takeReports();
        if (c.result) {
            ASSERT_EQ(captured.size(), 1u);
            EXPECT_EQ(captured[0], *c.result);
            EXPECT_EQ(got, Keys {});
        } else {
            EXPECT_TRUE(captured.empty());
            EXPECT_EQ(got, Keys { "cancelled" });
        }
        captured.clear();
        EXPECT_EQ(client.takeKeys(), Keys {});
    }
    // A letter alone is refused: the capture (and its grab) go on until Escape.
    std::vector<std::uint16_t> refused;
    manager.onCaptureRefused = [&](std::uint16_t keyCode) { refused.push_back(keyCode); };
    manager.beginCaptureMode();
    spinFor(20ms);
    tapKey(XK_a);
    tapKey(XK_Return);
    EXPECT_EQ(takeReports(), Keys {});
    EXPECT_EQ(refused, (std::vector<std::uint16_t> { 0, 36 }));
    EXPECT_TRUE(captured.empty());
    tapKey(XK_Escape);
    EXPECT_EQ(takeReports(), Keys { "cancelled" });
    EXPECT_EQ(client.takeKeys(), Keys {});

    // After the capture the keyboard belongs to the focused window again.
    tapKey(XK_k);
    EXPECT_EQ(client.takeKeys(), (Keys { "+k", "-k" }));
}

TEST_F(X11EventTapRigTest, KeysThisProcessPostsNeitherPressNorReleaseTheShortcut)
{
    // Left Ctrl alone: the Control_L of every paste.
    run({ 0, Shortcut::controlBit, true, Shortcut::leftControlBit });
    XTestKeystrokePoster poster;
    // The tap answers from the main loop: it runs while the window's keys are awaited.
    const auto clientKeys = [&](std::size_t count) {
        Keys keys;
        waitUntil([&] {
            const Keys more = client.takeKeys();
            keys.insert(keys.end(), more.begin(), more.end());
            return keys.size() >= count;
        });
        return keys;
    };
    ASSERT_TRUE(poster.postKeyEvent(Shortcut::vKeyCode, true, Shortcut::superBit));
    ASSERT_TRUE(poster.postKeyEvent(Shortcut::vKeyCode, false, Shortcut::superBit));
    EXPECT_EQ(clientKeys(4), (Keys { "+Control_L", "+v", "-v", "-Control_L" }));
    EXPECT_EQ(takeReports(), Keys {});

    ASSERT_TRUE(poster.typeText(QStringLiteral("ok")));
    EXPECT_EQ(clientKeys(4).size(), 4u);
    EXPECT_EQ(takeReports(), Keys {});

    // The user's own Left Ctrl is still the shortcut.
    key(XK_Control_L, true);
    key(XK_Control_L, false);
    EXPECT_EQ(takeReports(), (Keys { "down", "up" }));
    EXPECT_EQ(client.takeKeys(), Keys {});
}

TEST_F(X11EventTapRigTest, AShortcutKeyGrabbedByAnotherClientFailsToStart)
{
    Display *other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    XGrabKey(other, XKeysymToKeycode(other, XK_Alt_R), AnyModifier, DefaultRootWindow(other), False,
        GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    manager.configure(0, Shortcut::altBit, true, Shortcut::rightAltBit);
    manager.start();
    EXPECT_FALSE(manager.isRunning());
    EXPECT_TRUE(log.printed("[Pallex] Failed to create event tap"));
    EXPECT_TRUE(log.logged("[Pallex] Shortcut Right Alt conflicts with another application, which already "
                           "grabs its key Alt_R (X error 10)"));
    XCloseDisplay(other);

    // Nothing else broke: once the other client is gone the shortcut works.
    manager.start();
    ASSERT_TRUE(manager.isRunning());
    key(XK_Alt_R, true);
    key(XK_Alt_R, false);
    EXPECT_EQ(takeReports(), (Keys { "down", "up" }));
}

TEST_F(X11EventTapRigTest, RightAltIsAltGrOnlyWhereTheLayoutSaysSo)
{
    EXPECT_FALSE(tap.isRightAltAltGr());
    ASSERT_EQ(std::system("setxkbmap de"), 0);
    EXPECT_TRUE(tap.isRightAltAltGr());
    ASSERT_EQ(std::system("setxkbmap us"), 0);
    EXPECT_FALSE(tap.isRightAltAltGr());
}

// A display of its own, so that it can go away under the tap.
TEST(X11EventTapDisplayRigTest, TheDisplayGoingAwayStopsTheTapAndNothingElse)
{
    LogCapture log;
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"),
        { "-displayfd", "1", "-screen", "0", "320x200x24", "-nolisten", "tcp", "-noreset" });
    ASSERT_TRUE(waitUntil([&] { return xvfb.canReadLine(); })) << "Xvfb did not start";
    const QByteArray display = ":" + xvfb.readLine().trimmed();
    const QByteArray previous = qgetenv("DISPLAY");
    qputenv("DISPLAY", display);

    X11EventTap tap;
    GlobalHotkeyManager manager;
    manager.setEventTap(&tap);
    manager.configure(0, Shortcut::altBit, true, Shortcut::rightAltBit);
    manager.start();
    qputenv("DISPLAY", previous);
    ASSERT_TRUE(manager.isRunning());

    xvfb.kill();
    xvfb.waitForFinished();
    EXPECT_TRUE(waitUntil([&] { return !manager.isRunning(); }));
    spinFor(100ms);
    EXPECT_EQ(
        log.count(Log::Channel::systemLog, "[Pallex] X11 display connection lost: global shortcut stopped"),
        1);
    EXPECT_FALSE(tap.isRunning());
}
