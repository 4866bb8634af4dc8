// SPDX-License-Identifier: MIT
// The stored shortcut: capture through the shared manager, the stored result, the
// shortcut in force and its text; and the hotkey control that releases a held press.
#include "app/shortcut/ShortcutSettings.h"
#include "app/shortcut/GlobalHotkeyControl.h"
#include "app/shortcut/GlobalHotkeyManager.h"
#include "app/support/NotificationCenter.h"
#include "app/support/PreferenceStore.h"
#include "fakes/FakeEventTap.h"
#include "fakes/LogCapture.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace pallex;
using namespace pallex::test;

namespace {

constexpr auto flagsChanged = TapEvent::flagsChanged;

// The shared manager on a fake tap for the length of a test.
struct SharedManagerOnFakeTap {
    FakeEventTap tap;
    // A reference to the process-wide manager, so whatever this test sets must be undone in the
    // destructor.
    GlobalHotkeyManager &manager = GlobalHotkeyManager::shared();
    SharedManagerOnFakeTap()
    {
        // The tap is attached before configure and start, so the manager listens on the fake tap.
        manager.setEventTap(&tap);
        const Shortcut s = Shortcut::storedDefault();
        manager.configure(s.keyCode, s.modifiers, s.isModifierOnly, s.deviceFlags);
        manager.start();
    }
    // Stops the manager, ends any capture, detaches the tap and clears the capture callbacks.
    // Without this, nothing from this test would be cleared for the next.
    ~SharedManagerOnFakeTap()
    {
        manager.stop();
        manager.endCaptureMode();
        manager.setEventTap(nullptr);
        manager.onHotkeyCaptured = nullptr;
        manager.onCaptureCancelled = nullptr;
    }
};

// A private store with the shortcut settings on the shared manager.
struct Settings {
    TempDir dir;
    PreferenceStore store { dir / "preferences.json" };
    // Declared after store and dir, so the settings are built on an existing store in the
    // temporary directory.
    ShortcutSettings shortcut { store, GlobalHotkeyManager::shared() };
};

} // namespace

TEST(ShortcutSettingsTest, CapturedShortcutsAreStoredAndAnnounced)
{
    struct Case {
        const char *name;
        std::vector<TapEvent> events;
        Shortcut stored;
        const char *text;
        const char *logLine;
    };
    // For right Alt, the first flag word 0x80040 is stored as modifiers 0x80000 and device flags
    // 0x40. The key cases keep only the modifiers.
    const Case cases[] = {
        { "right Alt", { { flagsChanged, 61, 0x80040 }, { flagsChanged, 61, 0 } }, { 0, 0x80000, true, 0x40 },
            "Right Alt", "[Pallex] AppState received modifier-only: modifiers=0x80000, deviceFlags=0x40" },
        { "Ctrl+Alt+K", { { flagsChanged, 59, 0x40001 }, { TapEvent::keyDown, 40, 0xC0021 } },
            { 40, 0xC0000, false, 0 }, "Ctrl+Alt+K",
            "[Pallex] AppState received key hotkey: keyCode=40, modifiers=0xC0000" },
        { "F13", { { TapEvent::keyDown, 105, 0 } }, { 105, 0, false, 0 }, "F13",
            "[Pallex] AppState received key hotkey: keyCode=105, modifiers=0x0" },
        // The A key has code 0, like a modifier-only result; its device flags tell them apart.
        { "Ctrl+A", { { TapEvent::keyDown, 0, 0x40001 } }, { 0, 0x40000, false, 0 }, "Ctrl+A",
            "[Pallex] AppState received key hotkey: keyCode=0, modifiers=0x40000" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SharedManagerOnFakeTap shared;
        Settings h;
        ShortcutSettings &app = h.shortcut;
        // What the hotkey manager would be configured with at each announcement.
        std::vector<Shortcut> announced;
        // Records the shortcut in force at each hotkeyChanged notice. Exactly one notice, holding
        // the stored result, is expected per capture.
        const auto token = NotificationCenter::defaultCenter().addObserver(Notifications::hotkeyChanged, &app,
            [&](const auto &) { announced.push_back(app.effectiveHotkey()); });

        app.startCapture();
        EXPECT_TRUE(app.isCapturing());
        for (const auto &e : c.events)
            EXPECT_EQ(shared.tap.send(e.type, e.keyCode, e.flags), TapAnswer::consume);
        // Runs queued work before the checks, which expect the capture to be finished by then.
        QCoreApplication::processEvents();

        EXPECT_FALSE(app.isCapturing());
        EXPECT_EQ(app.effectiveHotkey(), c.stored);
        EXPECT_EQ(app.displayString().toStdString(), c.text);
        EXPECT_EQ(announced, std::vector<Shortcut> { c.stored });
        EXPECT_TRUE(log.logged(c.logLine));
        // Removed each iteration, because app and the announced list end with it.
        NotificationCenter::defaultCenter().removeObserver(token);
    }
}

TEST(ShortcutSettingsTest, EscapeAndStopEndTheCaptureAndKeepTheShortcut)
{
    LogCapture log;
    SharedManagerOnFakeTap shared;
    Settings h;
    ShortcutSettings &app = h.shortcut;

    app.startCapture();
    // A key-down with code 53 ends the capture without storing a shortcut: hotkeyCode stays
    // absent.
    shared.tap.send(TapEvent::keyDown, 53, 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(app.isCapturing());
    EXPECT_FALSE(h.store.contains(PreferenceKeys::hotkeyCode));

    app.startCapture();
    app.stopCapture();
    EXPECT_FALSE(app.isCapturing());
    EXPECT_TRUE(log.logged("[Pallex] GlobalHotkeyManager: capture mode STOPPED"));
    // The shortcut acts again.
    EXPECT_EQ(shared.tap.send(flagsChanged, 61, 0x80040), TapAnswer::consume);
    EXPECT_EQ(app.effectiveHotkey(), Shortcut::storedDefault());
}

TEST(ShortcutSettingsTest, AltGrLayoutsMoveOnlyTheUnchosenDefaultToRightControl)
{
    LogCapture log;
    Settings h;
    ShortcutSettings &app = h.shortcut;
    QSignalSpy textChanged(&app, &ShortcutSettings::effectiveHotkeyChanged);

    // No shortcut was chosen, so the default moves to Right Ctrl, with one signal and exactly one
    // system log line.
    app.setRightAltAltGr(true);
    EXPECT_EQ(app.effectiveHotkey(), Shortcut::altGrDefault());
    EXPECT_EQ(app.displayString(), QStringLiteral("Right Ctrl"));
    EXPECT_EQ(textChanged.count(), 1);
    EXPECT_EQ(log.count(Log::Channel::systemLog,
                  "[Pallex] Right Alt is AltGr in this keyboard layout: the default shortcut is Right Ctrl"),
        1);

    // Right Alt chosen by the user stays, AltGr or not.
    app.handleCapturedHotkey(0x80000, 0x40, 0);
    // A captured Right Alt is kept even though the layout uses it as AltGr.
    EXPECT_EQ(app.effectiveHotkey(), Shortcut::storedDefault());
    EXPECT_EQ(app.displayString(), QStringLiteral("Right Alt"));
}

TEST(ShortcutSettingsTest, TheControlReleasesAHeldPressAndCapturesIntoTheSettings)
{
    LogCapture log;
    FakeEventTap tap;
    // The control reads this from the tap, so its default shows as Right Ctrl.
    tap.rightAltIsAltGr = true;
    // A private manager, so the shared one is left alone.
    GlobalHotkeyManager manager;
    TempDir dir;
    PreferenceStore store(dir / "preferences.json");
    ShortcutSettings shortcut(store, manager);
    {
        // Scoped so the control is destroyed before the settings, store and manager it uses.
        GlobalHotkeyControl control(manager, tap, shortcut);
        EXPECT_EQ(control.displayString(), QStringLiteral("Right Ctrl"));
        {
            // The held flag is set and read only under the manager's lock.
            std::lock_guard guard(manager.lock());
            manager.setHotkeyHeld(true);
        }
        // releaseHeld() clears the held state and logs the reset.
        control.releaseHeld();
        {
            std::lock_guard guard(manager.lock());
            EXPECT_FALSE(manager.isHotkeyHeld());
        }
        EXPECT_TRUE(log.logged("[Pallex] GlobalHotkeyManager: held state reset"));
        // Capture started through the control reaches the settings and ends there too.
        control.startCapture();
        EXPECT_TRUE(shortcut.isCapturing());
        control.stopCapture();
        EXPECT_FALSE(shortcut.isCapturing());
    }
}
