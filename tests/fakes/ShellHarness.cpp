// SPDX-License-Identifier: MIT
#include "fakes/ShellHarness.h"

#include "app/support/PreferenceKeys.h"

namespace pallex::test {

ShellHarness::ShellHarness()
{
    // One input device, index 7, that is not the default.
    state.audioDevices.listing.devices
        = { AudioInputDevice { 7, QStringLiteral("usb-headset-mic"), QStringLiteral("USB Headset"), false } };
}

AppDelegate &ShellHarness::create(bool launch)
{
    // The state comes first: the hotkey fake and the delegate both take the AppState it builds.
    auto &app = state.create();
    hotkey.setState(&app);
    HotkeyControl *control = &hotkey;
    // When makeHotkey is set, madeHotkey owns the control it builds, and it lives as long as the
    // harness does.
    if (makeHotkey) {
        madeHotkey = makeHotkey(app);
        control = madeHotkey.get();
    }
    delegate = std::make_unique<AppDelegate>(AppDelegate::Services { *state.store, app, models, *state.sounds,
        *state.vocabulary, state.workspace, *control, *tray, *updater, *compositor, *pointerGrab });
    // With launch false, a test can change the state before calling applicationDidFinishLaunching
    // itself.
    if (launch)
        delegate->applicationDidFinishLaunching();
    return *delegate;
}

} // namespace pallex::test
