// SPDX-License-Identifier: MIT
// The shell on the real recorder and audio server, with an engine host the test
// scripts: the audio server or the engine fails while the popover is open, the
// popover shows what the failure left, and Pallex answers the next press.
#include "app/shell/AppDelegate.h"

#include "app/platform/linux/PulseAudioDevices.h"
#include "app/platform/linux/PulseAudioRecorder.h"
#include "app/platform/linux/PulseMicrophonePermission.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/Updater.h"
#include "app/transcription/TranscriptionModelLoader.h"
#include "app/transcription/TranscriptionService.h"
#include "app/views/FloatingOverlayController.h"
#include "app/views/PopoverViewModel.h"
#include "fakes/FakeCompositor.h"
#include "fakes/FakePointerGrab.h"
#include "fakes/FakeSpeechEngineHost.h"
#include "fakes/FakeTrayItem.h"
#include "fakes/MainLoopWait.h"
#include "fakes/PrivateAudioServer.h"
#include "support/AppStateServices.h"
#include "support/TestArtifacts.h"

#include <QDir>
#include <QScreen>
#include <gtest/gtest.h>
#include <optional>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

void saveShot(QWindow &window, const QString &name)
{
    spinFor(400ms);
    const QRect area = window.geometry();
    const QImage image
        = window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    EXPECT_TRUE(image.save(artifactPath(name)));
}

// Pallex as PallexApp builds it, on the real service with a scripted engine host.
struct Shell : FakeDesktopServices {
    PulseAudioDevices devices;
    FakeSpeechEngineHost *host = nullptr;
    TranscriptionService *service = nullptr;
    std::unique_ptr<AppState> app;
    std::unique_ptr<TranscriptionModelLoader> models;
    FakeTrayItem tray;
    Updater updater { QStringLiteral("1.0.0"), QUrl() };
    FakeCompositor compositor;
    FakePointerGrab pointerGrab;
    std::unique_ptr<AppDelegate> delegate;

    Shell()
    {
        store.setBool(PreferenceKeys::hasLaunchedBefore, true);
        store.setString(PreferenceKeys::selectedMicUID, QStringLiteral("system_default"));
        auto ownedHost = std::make_unique<FakeSpeechEngineHost>();
        host = ownedHost.get();
        auto ownedService = std::make_unique<TranscriptionService>(std::move(ownedHost),
            std::make_unique<PulseMicrophonePermission>(), PulseAudioRecorder::factory());
        service = ownedService.get();
        app = std::make_unique<AppState>(services(devices), std::move(ownedService));
        models = std::make_unique<TranscriptionModelLoader>(*service);
        hotkey.setState(app.get());
        delegate = std::make_unique<AppDelegate>(AppDelegate::Services { store, *app, *models, sounds,
            vocabulary, workspace, hotkey, tray, updater, compositor, pointerGrab });
        delegate->applicationDidFinishLaunching();
    }
    ~Shell()
    {
        delegate.reset();
        for (const auto &file : host->files)
            std::filesystem::remove(file);
    }
};

// The shell on a private audio server, its model loaded and its popover open.
class AppDelegateRigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        shellStorage.emplace();
        ASSERT_TRUE(waitUntil([&] { return shellStorage->app->isModelLoaded(); }, 10s));
        shellStorage->delegate->showPopover();
    }

    PrivateAudioServer server;
    std::optional<Shell> shellStorage;
};

TEST_F(AppDelegateRigTest, AnAudioServerCrashWhileRecordingLeavesPallexAnswering)
{
    Shell &shell = *shellStorage;
    PopoverViewModel &popover = *shell.delegate->popoverModel();

    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return shell.app->isRecording(); }, 10s));
    EXPECT_TRUE(shell.tray.recording);
    spinFor(400ms);
    server.stop();
    spinFor(300ms);
    saveShot(*shell.delegate->popoverWindow(), QStringLiteral("popover-audio-server-gone.png"));

    // The release ends the cut recording; nothing useful was said.
    shell.host->outcomes = { FakeSpeechEngineHost::Outcome::text_(""),
        FakeSpeechEngineHost::Outcome::text_(""), FakeSpeechEngineHost::Outcome::text_("") };
    shell.hotkey.onUp();
    ASSERT_TRUE(waitUntil([&] { return !shell.tray.recording && !shell.app->isProcessing(); }, 20s));
    EXPECT_EQ(shell.delegate->overlayController()->window(), nullptr);

    // Without a server a press fails with the recorder's error and changes nothing else.
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return shell.app->error().has_value(); }, 20s));
    EXPECT_EQ(*shell.app->error(), QStringLiteral("Failed to set up audio capture"));
    shell.hotkey.onUp();
    EXPECT_FALSE(shell.app->isRecording());
    EXPECT_FALSE(shell.tray.recording);
    EXPECT_EQ(popover.statusText(), QStringLiteral("Ready"));
    EXPECT_EQ(popover.activity(), PopoverViewModel::Activity::None);
    EXPECT_TRUE(shell.delegate->isPopoverShown());
    saveShot(*shell.delegate->popoverWindow(), QStringLiteral("popover-after-audio-failure.png"));

    // The server is back: the next press records.
    ASSERT_TRUE(server.start());
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return shell.app->isRecording(); }, 20s));
    EXPECT_TRUE(shell.tray.recording);
    EXPECT_EQ(popover.statusText(), QStringLiteral("Recording"));
    spinFor(500ms);
    shell.host->outcomes = { FakeSpeechEngineHost::Outcome::text_("back again") };
    shell.hotkey.onUp();
    ASSERT_TRUE(waitUntil([&] { return !shell.tray.recording && !shell.app->isProcessing(); }, 20s));
    EXPECT_EQ(shell.app->currentTranscript(), QStringLiteral("back again"));
}

TEST_F(AppDelegateRigTest, AnEngineFailureShowsTheModelErrorAndRetryRecovers)
{
    Shell &shell = *shellStorage;
    PopoverViewModel &popover = *shell.delegate->popoverModel();

    // The engine fails every attempt at a transcription: nothing is pasted, the state
    // holds the error, and the popover is back at rest.
    shell.hotkey.onDown();
    ASSERT_TRUE(waitUntil([&] { return shell.app->isRecording(); }, 10s));
    spinFor(500ms);
    shell.host->outcomes = { FakeSpeechEngineHost::Outcome::error(QStringLiteral("the engine stopped")),
        FakeSpeechEngineHost::Outcome::error(QStringLiteral("the engine stopped")),
        FakeSpeechEngineHost::Outcome::error(QStringLiteral("the engine stopped")) };
    shell.hotkey.onUp();
    ASSERT_TRUE(waitUntil([&] { return !shell.tray.recording && !shell.app->isProcessing(); }, 20s));
    EXPECT_TRUE(shell.keystrokes.events.empty());
    EXPECT_EQ(popover.activity(), PopoverViewModel::Activity::None);

    // The engine cannot load its models again: the popover shows the model error card.
    shell.host->initialized = false;
    shell.host->initializeError = "the engine process ended";
    shell.app->setModelLoaded(false);
    popover.retryModel();
    ASSERT_TRUE(waitUntil([&] { return popover.modelCard() == QStringLiteral("error"); }, 10s));
    EXPECT_EQ(popover.statusText(), QStringLiteral("Model Error"));
    saveShot(*shell.delegate->popoverWindow(), QStringLiteral("popover-engine-failure.png"));
    shell.hotkey.onDown();
    spinFor(300ms);
    EXPECT_EQ(shell.app->error(), QStringLiteral("Model not loaded yet"));
    shell.hotkey.onUp();

    // Retry, with the engine working again, loads and the next press records.
    shell.host->initializeError.clear();
    popover.retryModel();
    ASSERT_TRUE(waitUntil([&] { return shell.app->isModelLoaded(); }, 10s));
    EXPECT_EQ(popover.modelCard(), QStringLiteral("hidden"));
    shell.hotkey.onDown();
    EXPECT_TRUE(waitUntil([&] { return shell.app->isRecording(); }, 10s));
    shell.host->outcomes = { FakeSpeechEngineHost::Outcome::text_("fine") };
    shell.hotkey.onUp();
    EXPECT_TRUE(waitUntil([&] { return !shell.tray.recording && !shell.app->isProcessing(); }, 20s));
}

} // namespace
} // namespace pallex::test
