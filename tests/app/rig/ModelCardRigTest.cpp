// SPDX-License-Identifier: MIT
// A first launch without the network, on a real X display with the real engine host:
// the model card says the model service cannot be reached and offers Retry and
// "Import a checkpoint…"; Retry loads a model put into the models folder afterwards,
// and the import loads a checkpoint chosen in the file dialog. The card's states are
// saved as screenshots for a person to look at.
#include "app/platform/linux/SystemTrayItem.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/Updater.h"
#include "app/transcription/ParakeetActor.h"
#include "app/transcription/TranscriptionModelLoader.h"
#include "app/transcription/TranscriptionService.h"
#include "app/views/PopoverViewModel.h"
#include "engine/fakes/CoreTestSupport.h"
#include "engine/models/AsrModels.h"
#include "fakes/AppStateHarness.h"
#include "fakes/FakeAudioRecorder.h"
#include "fakes/FakeCompositor.h"
#include "fakes/FakeHotkeyControl.h"
#include "fakes/FakeMicrophonePermission.h"
#include "fakes/FakePointerGrab.h"
#include "fakes/MainLoopWait.h"
#include "support/TempDir.h"
#include "support/TestArtifacts.h"

#include <QFileDialog>
#include <QQuickItem>
#include <QScreen>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSmallModel = fs::path(PALLEX_TEST_DATA_DIR) / "small-model" / "parakeet-tdt-0.6b-v3";
const fs::path kCheckpoint = fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo";

// The first launch of the whole shell with the real engine host, while nothing answers
// at the model service's address.
struct OfflineFirstLaunch {
    TempDir temp { "pallex-offline" };
    korvane::test::ScopedEnv env { { "XDG_DATA_HOME", (temp / "data").string() },
        { "XDG_CACHE_HOME", (temp / "cache").string() }, { "HF_TOKEN", std::nullopt },
        { "HUGGING_FACE_HUB_TOKEN", std::nullopt }, { "HUGGINGFACEHUB_API_TOKEN", std::nullopt } };
    korvane::test::ScopedRegistry registry { "http://127.0.0.1:1" };
    fs::path modelFolder = temp / "data" / "Korvane" / "Models" / "parakeet-tdt-0.6b-v3";

    AppStateHarness state;
    AppState &app = state.create();
    FakeAudioRecorderFactory recorders;
    TranscriptionService service { std::make_unique<ParakeetActor>(),
        std::make_unique<FakeMicrophonePermission>(), recorders.function() };
    TranscriptionModelLoader loader { service };
    FakeHotkeyControl hotkey;
    SystemTrayItem tray;
    Updater updater { QStringLiteral("1.0.0"), QUrl() };
    FakeCompositor compositor;
    FakePointerGrab pointerGrab;
    std::unique_ptr<AppDelegate> delegate;

    OfflineFirstLaunch()
    {
        app.setModelLoaded(false);
        hotkey.setState(&app);
        delegate
            = std::make_unique<AppDelegate>(AppDelegate::Services { *state.store, app, loader, *state.sounds,
                *state.vocabulary, state.workspace, hotkey, tray, updater, compositor, pointerGrab });
        delegate->applicationDidFinishLaunching();
    }

    PopoverViewModel &model() { return *delegate->popoverModel(); }

    bool isShownInView(const char *objectName)
    {
        auto *item = delegate->popoverWindow()->rootObject()->findChild<QQuickItem *>(objectName);
        return item && item->isVisible();
    }

    void saveShot(const QString &name)
    {
        if (!delegate->isPopoverShown())
            delegate->showPopover();
        ASSERT_TRUE(waitUntil([&] { return delegate->isPopoverShown(); }));
        spinFor(400ms); // the view settles
        const QImage shot = delegate->popoverWindow()->grabWindow();
        ASSERT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(artifactPath(name)));
    }

    void waitForFailure()
    {
        ASSERT_TRUE(waitUntil([&] { return !loader.initializationError().isEmpty(); }, 60s));
    }
};

TEST(ModelCardRigTest, OfflineFirstLaunchNamesTheNetworkAndRetryLoadsAModelPutThereLater)
{
    OfflineFirstLaunch launch;
    launch.waitForFailure();
    PopoverViewModel &model = launch.model();
    EXPECT_EQ(model.modelCard(), "error");
    EXPECT_EQ(model.modelTitle(), TranscriptionService::noConnectionText);
    EXPECT_NE(model.modelErrorText().indexOf("127.0.0.1"), -1) << model.modelErrorText().toStdString();
    EXPECT_EQ(model.modelErrorText().indexOf("korvane"), -1) << "the card's detail is the cause alone";
    ASSERT_TRUE(waitUntil([&] { return launch.delegate->isPopoverShown(); }));
    EXPECT_TRUE(launch.isShownInView("retryButton"));
    EXPECT_TRUE(launch.isShownInView("importButton"));
    launch.saveShot(QStringLiteral("model-card-offline.png"));

    // Still offline: Retry works, and says that it failed again.
    model.retryModel();
    ASSERT_TRUE(waitUntil([&] { return !model.modelNote().isEmpty(); }, 60s));
    EXPECT_EQ(model.modelTitle(), TranscriptionService::noConnectionText);
    EXPECT_TRUE(launch.isShownInView("modelNote"));
    launch.saveShot(QStringLiteral("model-card-retry-failed.png"));

    // A complete model copied into the folder: Retry loads it, without the network.
    fs::create_directories(launch.modelFolder.parent_path());
    fs::copy(kSmallModel, launch.modelFolder, fs::copy_options::recursive);
    model.retryModel();
    EXPECT_TRUE(model.modelCard() == "preparing" || model.modelCard() == "hidden") << "Retry shows it works";
    ASSERT_TRUE(waitUntil([&] { return launch.app.isModelLoaded(); }, 60s));
    EXPECT_EQ(model.modelCard(), "hidden");
    EXPECT_EQ(model.statusText(), "Ready");
    EXPECT_TRUE(launch.loader.initializationError().isEmpty());
}

TEST(ModelCardRigTest, ImportOfferedOfflineLoadsTheChosenCheckpoint)
{
    OfflineFirstLaunch launch;
    launch.waitForFailure();
    PopoverViewModel &model = launch.model();

    // A file that is no checkpoint: the card says the import failed, and why.
    const fs::path junk = launch.temp / "notes.nemo";
    writeFile(junk, "not a checkpoint");
    model.importCheckpoint(QString::fromStdString(junk.string()));
    ASSERT_TRUE(waitUntil([&] { return model.modelTitle() == TranscriptionService::importFailedText; }, 60s));
    EXPECT_NE(model.modelErrorText().indexOf("notes.nemo"), -1) << model.modelErrorText().toStdString();
    launch.saveShot(QStringLiteral("model-card-import-failed.png"));

    // "Import a checkpoint…" opens a file dialog; the chosen checkpoint is imported, with
    // the card's progress, and loaded.
    ASSERT_TRUE(launch.delegate->isPopoverShown());
    model.chooseCheckpoint();
    QFileDialog *dialog = launch.delegate->checkpointDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }));
    EXPECT_FALSE(launch.delegate->isPopoverShown());
    spinFor(400ms);
    const QPixmap dialogShot = dialog->screen()->grabWindow(dialog->winId());
    EXPECT_TRUE(dialogShot.save(artifactPath(QStringLiteral("model-card-import-dialog.png"))));
    bool sawPreparing = false;
    QObject::connect(&model, &PopoverViewModel::stateChanged, [&] {
        sawPreparing |= model.modelCard() == "downloading" && model.modelTitle() == "Preparing model…"
            && model.modelProgress() == 1.0;
    });
    dialog->selectFile(QString::fromStdString(kCheckpoint.string()));
    static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept, as its Open button
    // The import is short: its screenshot is taken when the card is caught in time.
    if (waitUntil(
            [&] { return launch.delegate->isPopoverShown() && model.modelCard() == "downloading"; }, 5s))
        launch.delegate->popoverWindow()->grabWindow().save(
            artifactPath(QStringLiteral("model-card-importing.png")));
    ASSERT_TRUE(waitUntil([&] { return launch.app.isModelLoaded(); }, 120s));
    EXPECT_TRUE(sawPreparing);
    EXPECT_TRUE(launch.delegate->isPopoverShown()) << "the popover comes back to show the import";
    EXPECT_EQ(model.modelCard(), "hidden");
    EXPECT_TRUE(korvane::AsrModels::modelsExist(launch.modelFolder, korvane::AsrModelVersion::v3));
}

} // namespace
} // namespace pallex::test
