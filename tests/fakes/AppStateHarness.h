// SPDX-License-Identifier: MIT
#pragma once

#include "app/dictation/AppState.h"
#include "app/dictation/SoundEffectsService.h"
#include "app/shortcut/ShortcutSettings.h"
#include "app/support/PreferenceStore.h"
#include "app/vocabulary/VocabularyService.h"
#include "fakes/FakeAudioDevices.h"
#include "fakes/FakeHotkeyControl.h"
#include "fakes/FakeKeystrokePoster.h"
#include "fakes/FakePasteboard.h"
#include "fakes/FakeSoundPlayer.h"
#include "fakes/FakeTranscriber.h"
#include "fakes/FakeWorkspace.h"
#include "support/TempDir.h"

#include <memory>
#include <optional>

namespace pallex::test {

// An AppState on fakes and a private preference store. Seed the store (and the fakes)
// first, then call create(). The model counts as loaded. The stored shortcut captures
// through the shared hotkey manager.
struct AppStateHarness {
    TempDir dir;
    std::unique_ptr<PreferenceStore> store = std::make_unique<PreferenceStore>(dir / "preferences.json");
    FakePasteboard pasteboard;
    FakeKeystrokePoster keystrokes;
    FakeWorkspace workspace;
    FakeSoundPlayer player;
    FakeAudioDevices audioDevices;
    FakeHotkeyControl hotkey;
    std::unique_ptr<SoundEffectsService> sounds;
    std::unique_ptr<VocabularyService> vocabulary;
    std::unique_ptr<ShortcutSettings> shortcut;
    FakeTranscriber *transcriber = nullptr; // owned by the AppState
    std::unique_ptr<AppState> app;

    AppState &create();
    // Reopens the store from its file and builds a new AppState, as a restart would.
    AppState &restart();

    // One whole dictation: start, stop with the text, paste. False when it did not
    // finish within the usual limit.
    bool dictate(const QString &text);
};

} // namespace pallex::test
