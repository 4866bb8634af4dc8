// SPDX-License-Identifier: MIT
#include "fakes/ShellHarness.h"

#include "app/support/PreferenceKeys.h"

namespace pallex::test {

ShellHarness::ShellHarness()
{
    state.audioDevices.listing.devices
        = { AudioInputDevice { 7, QStringLiteral("usb-headset-mic"), QStringLiteral("USB Headset"), false } };
}

AppDelegate &ShellHarness::create(bool launch)
{
    auto &app = state.create();
    hotkey.setState(&app);
    delegate = std::make_unique<AppDelegate>(AppDelegate::Services { *state.store, app, models, *state.sounds,
        *state.vocabulary, state.workspace, hotkey, *tray, *updater, *compositor, *pointerGrab });
    if (launch)
        delegate->applicationDidFinishLaunching();
    return *delegate;
}

} // namespace pallex::test
