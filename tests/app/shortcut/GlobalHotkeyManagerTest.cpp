// SPDX-License-Identifier: MIT
#include "app/shortcut/GlobalHotkeyManager.h"
#include "fakes/FakeEventTap.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "support/HotkeyReports.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace pallex;
using namespace pallex::test;

namespace {

// Short names for the tap's event types and answers keep the event tables below readable.
constexpr auto down = TapEvent::keyDown;
constexpr auto up = TapEvent::keyUp;
constexpr auto flagsChanged = TapEvent::flagsChanged;
constexpr auto pass = TapAnswer::pass;
constexpr auto consume = TapAnswer::consume;

// Modifier key codes and the flags of typical states.
constexpr std::uint16_t rightAltKey = 61, leftAltKey = 58, rightShiftKey = 60;
// Each held-key value joins the generic modifier bit with the device bit for one side, as the tap
// reports a key held on that side.
constexpr std::uint64_t rightAlt = Shortcut::altBit | Shortcut::rightAltBit;
constexpr std::uint64_t leftAlt = Shortcut::altBit | Shortcut::leftAltBit;
constexpr std::uint64_t rightShift = Shortcut::shiftBit | Shortcut::rightShiftBit;
constexpr std::uint64_t leftCtrl = Shortcut::controlBit | Shortcut::leftControlBit;

// The manager drives the fake tap, and HotkeyReports collects what the manager reports, both
// presses and captured shortcuts, once listenTo is connected.
struct ManagerTest : ::testing::Test, HotkeyReports {
    LogCapture log;
    FakeEventTap tap;
    GlobalHotkeyManager manager;

    ManagerTest()
    {
        manager.setEventTap(&tap);
        listenTo(manager);
    }
    // Each test configures first and then starts, and stops at once if the tap did not come up.
    void run(const Shortcut &s)
    {
        manager.configure(s.keyCode, s.modifiers, s.isModifierOnly, s.deviceFlags);
        manager.start();
        ASSERT_TRUE(tap.isRunning());
    }
    TapAnswer send(std::uint32_t type, std::uint16_t keyCode, std::uint64_t flags, bool repeat = false)
    {
        // The fake tap answers with an optional; dereferencing it means every event sent here must
        // get an answer.
        return *tap.send(type, keyCode, flags, repeat);
    }
    // Reports are delivered by the main loop, never inside the handler.
    std::vector<std::string> delivered()
    {
        // Running the queued events delivers the pending reports; exchange then hands them back
        // and empties the list, so each call sees only the reports since the last one.
        QCoreApplication::processEvents();
        return std::exchange(reports, {});
    }
};

using Reports = std::vector<std::string>;

} // namespace

// The stored default is right Alt alone: left Alt passes and reports nothing, while right Alt is
// consumed on press and on release. The logged flags 0x80040 are the rightAlt value, the Alt bit
// 0x80000 plus the right-side bit 0x40.
TEST_F(ManagerTest, RightAltAloneIsPressedAndReleasedOnlyByTheRightKey)
{
    run(Shortcut::storedDefault());

    EXPECT_EQ(send(flagsChanged, leftAltKey, leftAlt), pass);
    EXPECT_EQ(send(flagsChanged, leftAltKey, 0), pass);
    EXPECT_EQ(delivered(), Reports {});

    EXPECT_EQ(send(flagsChanged, rightAltKey, rightAlt), consume);
    // At this point the handler has returned but the report still waits in the event queue.
    EXPECT_TRUE(reports.empty()) << "reported inside the handler";
    EXPECT_EQ(delivered(), Reports { "down" });
    EXPECT_EQ(send(flagsChanged, rightAltKey, 0), consume);
    EXPECT_EQ(delivered(), Reports { "up" });
    EXPECT_TRUE(log.logged(
        "[Pallex] *** MODIFIER HOTKEY DOWN *** (flags: 0x80040, deviceFlags: 0x40, target: 0x40)"));
    EXPECT_TRUE(log.logged("[Pallex] *** MODIFIER HOTKEY UP *** (flags: 0)"));
}

TEST_F(ManagerTest, ModifierOnlyWithoutDeviceFlagsTakesEitherKey)
{
    // With deviceFlags 0 the shortcut names no side, so left and right Alt both press and release
    // it.
    run({ 0, Shortcut::altBit, true, 0 });
    EXPECT_EQ(send(flagsChanged, leftAltKey, leftAlt), consume);
    EXPECT_EQ(send(flagsChanged, leftAltKey, 0), consume);
    EXPECT_EQ(send(flagsChanged, rightAltKey, rightAlt), consume);
    EXPECT_EQ(send(flagsChanged, rightAltKey, 0), consume);
    EXPECT_EQ(delivered(), (Reports { "down", "up", "down", "up" }));
}

// Control (code 59) is not the shortcut, so it passes, but holding it does not stop right Alt from
// pressing; only right Alt's own release is consumed.
TEST_F(ManagerTest, OtherKeysWhileTheModifierIsHeldPassAndDoNotRepress)
{
    run(Shortcut::storedDefault());
    // Control already down: right Alt still presses.
    EXPECT_EQ(send(flagsChanged, 59, leftCtrl), pass);
    EXPECT_EQ(send(flagsChanged, rightAltKey, leftCtrl | rightAlt), consume);
    EXPECT_EQ(send(flagsChanged, 59, rightAlt), pass);
    // A letter and Shift while held: they pass, no second press.
    EXPECT_EQ(send(down, 40, rightAlt), pass);
    EXPECT_EQ(send(up, 40, rightAlt), pass);
    EXPECT_EQ(send(flagsChanged, rightShiftKey, rightAlt | rightShift), pass);
    EXPECT_EQ(send(flagsChanged, rightShiftKey, rightAlt), pass);
    EXPECT_EQ(send(flagsChanged, rightAltKey, 0), consume);
    EXPECT_EQ(delivered(), (Reports { "down", "up" }));
}

TEST_F(ManagerTest, ShiftReleasedAfterTheShortcutGivesExactlyOneRelease)
{
    run(Shortcut::storedDefault());
    send(flagsChanged, rightAltKey, rightAlt);
    send(flagsChanged, rightShiftKey, rightAlt | rightShift);
    // Alt goes up first: Shift alone no longer holds it.
    EXPECT_EQ(send(flagsChanged, rightAltKey, rightShift), consume);
    EXPECT_EQ(send(flagsChanged, rightShiftKey, 0), pass);
    EXPECT_EQ(delivered(), (Reports { "down", "up" }));
}

// For a key shortcut the modifiers must match exactly, so Ctrl+Alt+Space passes. Caps Lock is
// ignored, and a repeat or a second down while held is consumed without a report.
TEST_F(ManagerTest, KeyShortcutMatchesExactModifiersAndSwallowsRepeats)
{
    run({ Shortcut::spaceKeyCode, Shortcut::altBit, false, 0 });
    // Ctrl+Alt+Space is another shortcut: untouched.
    EXPECT_EQ(send(down, 49, leftAlt | leftCtrl), pass);
    EXPECT_EQ(send(up, 49, leftAlt | leftCtrl), pass);
    // Caps Lock and the device bits do not count.
    EXPECT_EQ(send(down, 49, leftAlt | Shortcut::capsLockBit), consume);
    EXPECT_EQ(send(down, 49, leftAlt, true), consume);
    EXPECT_EQ(send(down, 49, leftAlt), consume); // held: no second report
    EXPECT_EQ(send(flagsChanged, leftAltKey, 0), pass);
    // The up is consumed even without Alt because the key was pressed; the next up had no press
    // and passes.
    EXPECT_EQ(send(up, 49, 0), consume); // released without Alt
    EXPECT_EQ(send(up, 49, 0), pass); // never pressed
    EXPECT_EQ(delivered(), (Reports { "down", "up" }));
    EXPECT_TRUE(log.logged("[Pallex] *** HOTKEY DOWN ***"));
    EXPECT_TRUE(log.logged("[Pallex] *** HOTKEY UP ***"));
}

TEST_F(ManagerTest, KeyWithoutModifiersMatchesWhateverIsDown)
{
    // With modifiers 0 the key matches whatever modifiers are held, and other keys pass.
    run({ 105, 0, false, 0 });
    EXPECT_EQ(send(down, 105, leftCtrl | rightShift), consume);
    EXPECT_EQ(send(up, 105, 0), consume);
    EXPECT_EQ(send(down, 106, 0), pass);
    EXPECT_EQ(delivered(), (Reports { "down", "up" }));
}

TEST_F(ManagerTest, ConfigureRestartsARunningTapAndClearsHeld)
{
    // While stopped, configure only stores, keeping the known bits: modifiers 0x80001 (524289 in
    // the log) become 0x80000, and deviceFlags 0xFFFF become 0x207F.
    manager.configure(0, 0x80000 | 0x1, true, 0xFFFF);
    EXPECT_EQ(tap.startCount, 0) << "stopped: only stores";
    EXPECT_TRUE(
        log.logged("[Pallex] Hotkey configured: MODIFIER-ONLY, modifiers=524289, deviceFlags=0xFFFF"));
    {
        std::lock_guard guard(manager.lock());
        EXPECT_EQ(manager.shortcut(), (Shortcut { 0, 0x80000, true, 0x207F }));
    }

    manager.start();
    send(flagsChanged, rightAltKey, rightAlt);
    // Reconfiguring a running tap stops it once and starts it again, so startCount reaches 2; the
    // tap gets the new shortcut, and the press left held by right Alt is cleared.
    manager.configure(40, 0xC0000, false, 0);
    EXPECT_TRUE(log.logged("[Pallex] Hotkey configured: keyCode=40, modifiers=786432"));
    EXPECT_EQ(tap.stopCount, 1);
    EXPECT_EQ(tap.startCount, 2);
    EXPECT_EQ(tap.shortcut, (Shortcut { 40, 0xC0000, false, 0 }));
    std::lock_guard guard(manager.lock());
    EXPECT_FALSE(manager.isHotkeyHeld());
}

// A failed start leaves the manager stopped but still wanting to run, so the next configure starts
// it; after an explicit stop, configure only stores.
TEST_F(ManagerTest, ATapThatFailedToStartIsStartedByTheNextConfigure)
{
    tap.failStart = true;
    manager.configure(0, Shortcut::controlBit, true, 0);
    manager.start();
    EXPECT_FALSE(manager.isRunning());

    tap.failStart = false;
    manager.configure(96, 0, false, 0);
    EXPECT_TRUE(manager.isRunning());
    EXPECT_EQ(tap.shortcut, (Shortcut { 96, 0, false, 0 }));

    // After stop() a configure only stores.
    manager.stop();
    manager.configure(97, 0, false, 0);
    EXPECT_FALSE(manager.isRunning());
}

TEST_F(ManagerTest, StartAndStopPathsLogAsTheyGo)
{
    // Without keyboard access start refuses before calling the tap at all.
    tap.trusted = false;
    manager.start();
    EXPECT_EQ(tap.startCount, 0);
    EXPECT_TRUE(
        log.logged("[Pallex] Cannot start GlobalHotkeyManager - keyboard access of the display required"));

    tap.trusted = true;
    tap.failStart = true;
    manager.start();
    EXPECT_FALSE(manager.isRunning());
    EXPECT_TRUE(log.printed("[Pallex] Failed to create event tap"));

    tap.failStart = false;
    manager.start();
    manager.start();
    // The count of 2 is the failed attempt plus the one success; the repeated start only logs.
    EXPECT_EQ(tap.startCount, 2);
    EXPECT_TRUE(log.printed("[Pallex] GlobalHotkeyManager already running"));
    EXPECT_TRUE(log.logged("[Pallex] GlobalHotkeyManager STARTED - listening for hotkey globally"));

    manager.stop();
    manager.stop();
    // The tap is stopped once, yet the stop message is printed on both calls.
    EXPECT_EQ(tap.stopCount, 1);
    EXPECT_EQ(log.count(Log::Channel::standardOutput, "[Pallex] GlobalHotkeyManager stopped"), 2);
}

TEST_F(ManagerTest, LosingTheDisplayLeavesTheManagerStoppedAndRestartable)
{
    run(Shortcut::storedDefault());
    send(flagsChanged, rightAltKey, rightAlt);
    // Losing the display stops the manager and drops the held press, and a plain start brings it
    // back.
    tap.loseDisplay();
    EXPECT_FALSE(manager.isRunning());
    {
        std::lock_guard guard(manager.lock());
        EXPECT_FALSE(manager.isHotkeyHeld());
    }
    manager.start();
    EXPECT_TRUE(manager.isRunning());
}

TEST_F(ManagerTest, ReportsOfADestroyedManagerAreDropped)
{
    auto other = std::make_unique<GlobalHotkeyManager>();
    FakeEventTap otherTap;
    other->setEventTap(&otherTap);
    bool called = false;
    other->onHotkeyDown = [&] { called = true; };
    other->configure(0, Shortcut::altBit, true, 0);
    other->start();
    otherTap.send(flagsChanged, rightAltKey, rightAlt);
    // The down was queued before the reset; once the manager is gone, running the queue must not
    // call its handler.
    other.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

// --- capture ---

TEST_F(ManagerTest, CaptureRecordsModifiersKeysAndEscape)
{
    // Each case gives the events of one capture and the shortcut it should give, or nullopt when
    // the capture is cancelled. In the two right-Alt-and-Shift cases the result is the modifier
    // still held at the last change, so releasing Alt first gives right Shift (0x20000, 0x4).
    struct Case {
        const char *name;
        std::vector<TapEvent> events;
        std::optional<Captured> result;
    };
    const std::vector<Case> cases = {
        { "right Alt alone", { { flagsChanged, rightAltKey, rightAlt }, { flagsChanged, rightAltKey, 0 } },
            Captured { 0x80000, 0x40, 0 } },
        { "Ctrl+Alt+K",
            { { flagsChanged, 59, leftCtrl }, { flagsChanged, leftAltKey, leftCtrl | leftAlt },
                { down, 40, leftCtrl | leftAlt } },
            Captured { 0xC0000, 0, 40 } },
        { "F13 alone", { { down, 105, 0 } }, Captured { 0, 0, 105 } },
        { "right Alt then right Shift, Shift released first",
            { { flagsChanged, rightAltKey, rightAlt }, { flagsChanged, rightShiftKey, rightAlt | rightShift },
                { flagsChanged, rightShiftKey, rightAlt }, { flagsChanged, rightAltKey, 0 } },
            Captured { 0x80000, 0x40, 0 } },
        { "right Alt then right Shift, Alt released first",
            { { flagsChanged, rightAltKey, rightAlt }, { flagsChanged, rightShiftKey, rightAlt | rightShift },
                { flagsChanged, rightAltKey, rightShift }, { flagsChanged, rightShiftKey, 0 } },
            Captured { 0x20000, 0x4, 0 } },
        { "Escape", { { flagsChanged, leftAltKey, leftAlt }, { down, 53, leftAlt } }, std::nullopt },
    };
    run(Shortcut::storedDefault());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty capture list, and the tap's mode history is cleared at
        // the end.
        captured.clear();
        manager.beginCaptureMode();
        for (const auto &e : c.events)
            EXPECT_EQ(send(e.type, e.keyCode, e.flags), consume);
        {
            std::lock_guard guard(manager.lock());
            EXPECT_FALSE(manager.isCaptureMode());
        }
        const auto got = delivered();
        if (c.result) {
            ASSERT_EQ(captured.size(), 1u);
            EXPECT_EQ(captured[0], *c.result);
            // A capture ends itself on a result or on Escape, and while it runs the old shortcut
            // reports no press.
            EXPECT_EQ(got, Reports {}) << "no press of the old shortcut during a capture";
        } else {
            EXPECT_TRUE(captured.empty());
            EXPECT_EQ(got, Reports { "cancelled" });
        }
        // The tap swallows everything from start to result.
        EXPECT_EQ(tap.captureModes, (std::vector<bool> { true, false }));
        tap.captureModes.clear();
    }
    EXPECT_TRUE(log.logged("[Pallex] Captured MODIFIER-ONLY hotkey: modifiers=0x80000, deviceFlags=0x40"));
    EXPECT_TRUE(log.logged("[Pallex] Captured KEY hotkey: keyCode=40, modifiers=0xC0000"));
    // The pending line comes from left Ctrl in the Ctrl+Alt+K case: Ctrl is 0x40000 and left
    // Ctrl's side bit is 0x1.
    EXPECT_TRUE(log.logged("[Pallex] Capture pending modifier: flags=0x40000, deviceFlags=0x1"));
    EXPECT_TRUE(log.logged("[Pallex] Capture cancelled via Escape"));
}

// A Caps Lock toggle is consumed without ending the capture, and a key up passes; only
// endCaptureMode leaves it, after which right Alt presses again and nothing was captured.
TEST_F(ManagerTest, CapsLockAndKeyUpsDoNotEndACaptureAndStopLeavesIt)
{
    run(Shortcut::storedDefault());
    manager.beginCaptureMode();
    EXPECT_TRUE(log.logged("[Pallex] GlobalHotkeyManager: capture mode STARTED"));
    EXPECT_EQ(send(flagsChanged, 57, Shortcut::capsLockBit), consume);
    EXPECT_EQ(send(flagsChanged, 57, 0), consume);
    EXPECT_EQ(send(up, 40, 0), pass);
    {
        std::lock_guard guard(manager.lock());
        EXPECT_TRUE(manager.isCaptureMode());
    }
    manager.endCaptureMode();
    EXPECT_TRUE(log.logged("[Pallex] GlobalHotkeyManager: capture mode STOPPED"));
    // The configured shortcut acts again.
    EXPECT_EQ(send(flagsChanged, rightAltKey, rightAlt), consume);
    EXPECT_EQ(delivered(), Reports { "down" });
    EXPECT_TRUE(captured.empty());
}

TEST_F(ManagerTest, CaptureStartedBeforeTheTapSwallowsOnceItRuns)
{
    // Capture mode set before start is held and passed to the tap once it starts.
    manager.beginCaptureMode();
    EXPECT_TRUE(tap.captureModes.empty());
    manager.start();
    EXPECT_EQ(tap.captureModes, std::vector<bool> { true });
}

// Keys that type a character are refused unless Ctrl, Alt or Super is held; Shift does not count.
// A refusal keeps the capture going, and releasing that Shift afterwards captures nothing.
TEST_F(ManagerTest, KeysThatTypeACharacterNeedCtrlAltOrSuper)
{
    run(Shortcut::storedDefault());
    std::vector<std::uint16_t> refused;
    manager.onCaptureRefused = [&](std::uint16_t keyCode) { refused.push_back(keyCode); };
    manager.beginCaptureMode();
    auto key = [&](std::uint16_t code, std::uint64_t flags, bool typesCharacter) {
        return *tap.send(TapEvent { down, code, flags, false, typesCharacter });
    };
    // A, Space, Enter alone; 1 with Shift: refused, the capture goes on.
    EXPECT_EQ(key(0, 0, true), consume);
    EXPECT_EQ(key(49, 0, true), consume);
    EXPECT_EQ(key(36, 0, true), consume);
    EXPECT_EQ(send(flagsChanged, rightShiftKey, rightShift), consume);
    EXPECT_EQ(key(18, rightShift, true), consume);
    // Letting go of that Shift captures nothing.
    EXPECT_EQ(send(flagsChanged, rightShiftKey, 0), consume);
    QCoreApplication::processEvents();
    EXPECT_EQ(refused, (std::vector<std::uint16_t> { 0, 49, 36, 18 }));
    EXPECT_TRUE(captured.empty());
    {
        std::lock_guard guard(manager.lock());
        EXPECT_TRUE(manager.isCaptureMode());
    }
    EXPECT_TRUE(
        log.logged("[Pallex] Capture refused keyCode=0: it types a character and needs Ctrl, Alt or Super"));

    // With Ctrl the same key is a shortcut.
    EXPECT_EQ(key(0, leftCtrl, true), consume);
    QCoreApplication::processEvents();
    EXPECT_EQ(captured, (std::vector<Captured> { { Shortcut::controlBit, 0, 0 } }));

    // F5 types nothing: alone it is a shortcut.
    manager.beginCaptureMode();
    EXPECT_EQ(key(96, 0, false), consume);
    QCoreApplication::processEvents();
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured.back(), (Captured { 0, 0, 96 }));
}

TEST_F(ManagerTest, ACaptureWithoutAKeyEndsAfterTheTimeout)
{
    run(Shortcut::storedDefault());
    EXPECT_EQ(GlobalHotkeyManager::defaultCaptureTimeout, std::chrono::seconds(15));
    // With no key before the timer runs out, the capture ends itself, switches the tap back, and
    // reports cancelled. The log gives the timeout in whole seconds, so 300 ms shows as 0 s.
    manager.setCaptureTimeout(std::chrono::milliseconds(300));
    manager.beginCaptureMode();
    ASSERT_EQ(tap.captureModes.back(), true);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard guard(manager.lock());
        return !manager.isCaptureMode();
    }));
    EXPECT_EQ(tap.captureModes.back(), false);
    EXPECT_EQ(delivered(), Reports { "cancelled" });
    EXPECT_TRUE(log.logged("[Pallex] Capture cancelled: no key within 0 s"));
    // The shortcut acts again.
    EXPECT_EQ(send(flagsChanged, rightAltKey, rightAlt), consume);
}
