// SPDX-License-Identifier: MIT
#pragma once

#include "app/shell/AppDelegate.h"
#include "app/support/Updater.h"
#include "fakes/AppStateHarness.h"
#include "fakes/FakeCompositor.h"
#include "fakes/FakeHotkeyControl.h"
#include "fakes/FakeModelLoader.h"
#include "fakes/FakePointerGrab.h"
#include "fakes/FakeTrayItem.h"

#include <functional>
#include <memory>

namespace pallex::test {

// The application shell on fakes: an AppState (AppStateHarness) with one microphone, a
// model loader, a shortcut, an updater with no feed and the delegate with its views.
// `tray`, `compositor` and `pointerGrab` may be replaced by real ones before create().
struct ShellHarness {
    ShellHarness();

    AppStateHarness state;
    FakeModelLoader models;
    FakeHotkeyControl &hotkey = state.hotkey; // the one the state releases
    FakeTrayItem fakeTray;
    TrayItem *tray = &fakeTray;
    FakeCompositor fakeCompositor;
    Compositor *compositor = &fakeCompositor;
    FakePointerGrab fakePointerGrab;
    PointerGrab *pointerGrab = &fakePointerGrab;
    std::unique_ptr<Updater> updater = std::make_unique<Updater>(QStringLiteral("1.0.0"), QUrl());
    // When set, builds the shortcut control the delegate uses instead of `hotkey`.
    std::function<std::unique_ptr<HotkeyControl>(AppState &)> makeHotkey;
    std::unique_ptr<HotkeyControl> madeHotkey;
    std::unique_ptr<AppDelegate> delegate;

    // Builds the state and the delegate; `launch` also runs the launch sequence.
    AppDelegate &create(bool launch = true);
};

} // namespace pallex::test
