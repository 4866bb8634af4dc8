// SPDX-License-Identifier: MIT
#include "fakes/AppStateHarness.h"

#include "app/shortcut/GlobalHotkeyManager.h"
#include "fakes/MainLoopWait.h"

namespace pallex::test {

// Builds the services on the current store and hands AppState a fake transcriber. The harness
// keeps a raw pointer to the transcriber after ownership moves. Marking the model as loaded lets
// recording start without loading a model.
AppState &AppStateHarness::create()
{
    sounds = std::make_unique<SoundEffectsService>(*store, &player);
    vocabulary = std::make_unique<VocabularyService>(*store);
    shortcut = std::make_unique<ShortcutSettings>(*store, GlobalHotkeyManager::shared());
    auto service = std::make_unique<FakeTranscriber>();
    transcriber = service.get();
    app = std::make_unique<AppState>(AppState::Services { *store, audioDevices, pasteboard, keystrokes,
                                         workspace, *sounds, *vocabulary, *shortcut, hotkey },
        std::move(service));
    app->setModelLoaded(true);
    return *app;
}

AppState &AppStateHarness::restart()
{
    // AppState holds references to the services, and they hold the store, so they are destroyed in
    // that order before the store is replaced.
    app.reset();
    shortcut.reset();
    vocabulary.reset();
    sounds.reset();
    // The new store reads the same preferences.json, so settings saved by the previous instance
    // show up after the restart.
    store = std::make_unique<PreferenceStore>(dir / "preferences.json");
    return create();
}

bool AppStateHarness::dictate(const QString &text)
{
    // Queues the text the fake transcriber returns for this recording.
    transcriber->texts.push_back(text);
    auto start = app->startRecording();
    // Fails if the start does not finish in time or does not leave the app recording; only then is
    // the stop issued and awaited.
    if (!waitUntil([&] { return start.isDone(); }) || !app->isRecording())
        return false;
    auto stop = app->stopRecording();
    return waitUntil([&] { return stop.isDone(); });
}

} // namespace pallex::test
