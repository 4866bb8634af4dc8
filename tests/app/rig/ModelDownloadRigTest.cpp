// SPDX-License-Identifier: MIT
// A first launch on a real X display: the shell with the real engine host downloads the
// reference checkpoint from a slowed-down stand-in of the hosting service, and the
// popover's model card shows how far it has come (saved as a screenshot for a person to
// look at) until the model is loaded.
#include "app/platform/linux/SystemTrayItem.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/Updater.h"
#include "app/transcription/ParakeetActor.h"
#include "app/transcription/TranscriptionModelLoader.h"
#include "app/transcription/TranscriptionService.h"
#include "app/views/PopoverViewModel.h"
#include "engine/fakes/CoreTestSupport.h"
#include "engine/fakes/FakeModelHub.h"
#include "fakes/AppStateHarness.h"
#include "fakes/FakeAudioRecorder.h"
#include "fakes/FakeCompositor.h"
#include "fakes/FakeHotkeyControl.h"
#include "fakes/FakeMicrophonePermission.h"
#include "fakes/FakePointerGrab.h"
#include "fakes/MainLoopWait.h"
#include "support/TestArtifacts.h"

#include <QDir>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ModelDownloadRigTest, FirstLaunchShowsTheDownloadOnTheModelCard)
{
    TempDir temp { "pallex-download-rig" };
    korvane::test::ScopedEnv env { { "XDG_DATA_HOME", (temp / "data").string() },
        { "XDG_CACHE_HOME", (temp / "cache").string() }, { "HF_TOKEN", std::nullopt },
        { "HUGGING_FACE_HUB_TOKEN", std::nullopt }, { "HUGGINGFACEHUB_API_TOKEN", std::nullopt } };
    const fs::path served = temp / "hub" / "nvidia" / "parakeet-tdt-0.6b-v3" / "parakeet-tdt-0.6b-v3.nemo";
    fs::create_directories(served.parent_path());
    fs::copy_file(fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo", served);
    korvane::test::FakeModelHub hub { temp / "hub" };
    korvane::test::ScopedRegistry registry { hub.baseURL() };
    hub.paceFiles(80ms); // about five seconds for the whole file

    AppStateHarness state;
    AppState &app = state.create();
    app.setModelLoaded(false);
    FakeAudioRecorderFactory recorders;
    TranscriptionService service(std::make_unique<ParakeetActor>(),
        std::make_unique<FakeMicrophonePermission>(), recorders.function());
    TranscriptionModelLoader loader(service);
    FakeHotkeyControl hotkey;
    hotkey.setState(&app);
    SystemTrayItem tray;
    Updater updater(QStringLiteral("1.0.0"), QUrl());
    FakeCompositor compositor;
    FakePointerGrab pointerGrab;
    AppDelegate delegate(AppDelegate::Services { *state.store, app, loader, *state.sounds, *state.vocabulary,
        state.workspace, hotkey, tray, updater, compositor, pointerGrab });
    delegate.applicationDidFinishLaunching(); // loads the model; the first launch opens the popover

    ASSERT_TRUE(waitUntil(
        [&] { return delegate.isPopoverShown() && loader.downloadFraction() > 0.3 && !loader.isPreparing(); },
        60s));
    PopoverViewModel &model = *delegate.popoverModel();
    EXPECT_EQ(model.modelCard(), "downloading");
    EXPECT_TRUE(model.modelTitle().startsWith(QStringLiteral("Downloading model… ")))
        << model.modelTitle().toStdString();
    EXPECT_GT(model.modelProgress(), 0.3);
    spinFor(300ms);
    const QImage shot = delegate.popoverWindow()->grabWindow();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(artifactPath(QStringLiteral("popover-model-download-live.png"))));

    ASSERT_TRUE(waitUntil([&] { return app.isModelLoaded(); }, 120s));
    EXPECT_EQ(model.modelCard(), "hidden");
    EXPECT_FALSE(service.isDownloading());
}

} // namespace
} // namespace pallex::test
