// SPDX-License-Identifier: MIT
#pragma once

#include "app/dictation/AppState.h"
#include "app/dictation/SoundEffectsService.h"
#include "app/shortcut/GlobalHotkeyManager.h"
#include "app/shortcut/ShortcutSettings.h"
#include "app/support/PreferenceStore.h"
#include "app/vocabulary/VocabularyService.h"
#include "fakes/FakeHotkeyControl.h"
#include "fakes/FakeKeystrokePoster.h"
#include "fakes/FakePasteboard.h"
#include "fakes/FakeSoundPlayer.h"
#include "fakes/FakeWorkspace.h"
#include "support/TempDir.h"

namespace pallex::test {

// What an AppState of a rig test needs beside the audio devices and the desktop: the
// preferences in a folder of their own, the sound effects on a fake player, the
// vocabulary, the stored shortcut and a fake of the shortcut's watch. An AppState built
// on them goes before them.
struct AppStateServices {
    TempDir home;
    PreferenceStore store { home / "preferences.json" };
    FakeSoundPlayer player;
    SoundEffectsService sounds { store, &player };
    VocabularyService vocabulary { store };
    ShortcutSettings shortcut { store, GlobalHotkeyManager::shared() };
    FakeHotkeyControl hotkey;

    AppState::Services services(
        AudioDevices &audioDevices, Pasteboard &pasteboard, KeystrokePoster &keystrokes, Workspace &workspace)
    {
        return { store, audioDevices, pasteboard, keystrokes, workspace, sounds, vocabulary, shortcut,
            hotkey };
    }
};

// AppStateServices with fakes of the desktop: its clipboard, its keys and its focused window.
struct FakeDesktopServices : AppStateServices {
    FakePasteboard pasteboard;
    FakeKeystrokePoster keystrokes;
    FakeWorkspace workspace;

    AppState::Services services(AudioDevices &audioDevices)
    {
        return AppStateServices::services(audioDevices, pasteboard, keystrokes, workspace);
    }
};

} // namespace pallex::test
