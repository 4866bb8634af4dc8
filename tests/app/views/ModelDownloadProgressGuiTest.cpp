// SPDX-License-Identifier: MIT
// The model card during a first launch: the real engine host downloads the reference
// checkpoint from a slowed-down stand-in of the hosting service, and its progress
// reaches the popover's view model on the main thread.
#include "app/transcription/ParakeetActor.h"
#include "app/transcription/TranscriptionModelLoader.h"
#include "app/transcription/TranscriptionService.h"
#include "app/views/PopoverViewModel.h"
#include "engine/fakes/CoreTestSupport.h"
#include "engine/fakes/FakeModelHub.h"
#include "fakes/FakeAudioRecorder.h"
#include "fakes/FakeMicrophonePermission.h"
#include "fakes/MainLoopWait.h"
#include "fakes/ShellHarness.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>

namespace pallex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kCheckpoint = fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo";

struct Seen {
    QString title;
    double progress = 0;
    double fraction = 0;
    bool onMainThread = false;
};

TEST(ModelDownloadProgress, CardFollowsTheDownloadThenThePreparation)
{
    TempDir temp { "pallex-progress" };
    korvane::test::ScopedEnv env { { "XDG_DATA_HOME", (temp / "data").string() },
        { "XDG_CACHE_HOME", (temp / "cache").string() }, { "HOME", (temp / "home").string() },
        { "HF_TOKEN", std::nullopt }, { "HUGGING_FACE_HUB_TOKEN", std::nullopt },
        { "HUGGINGFACEHUB_API_TOKEN", std::nullopt } };
    const fs::path served = temp / "hub" / "nvidia" / "parakeet-tdt-0.6b-v3" / "parakeet-tdt-0.6b-v3.nemo";
    fs::create_directories(served.parent_path());
    fs::copy_file(kCheckpoint, served);
    korvane::test::FakeModelHub hub { temp / "hub" };
    korvane::test::ScopedRegistry registry { hub.baseURL() };
    // About two seconds for the whole file: several reports of a few a second.
    hub.paceFiles(30ms);

    ShellHarness shell;
    AppState &state = shell.state.create();
    state.setModelLoaded(false);
    FakeAudioRecorderFactory recorders;
    TranscriptionService service(std::make_unique<ParakeetActor>(),
        std::make_unique<FakeMicrophonePermission>(), recorders.function());
    TranscriptionModelLoader loader(service);
    PopoverViewModel model(state, loader, *shell.state.sounds, *shell.updater, shell.hotkey);

    std::vector<Seen> seen;
    QObject::connect(&model, &PopoverViewModel::stateChanged, [&] {
        if (model.modelCard() != "downloading")
            return;
        const Seen now { model.modelTitle(), model.modelProgress(), loader.downloadFraction(),
            QThread::currentThread() == QCoreApplication::instance()->thread() };
        if (seen.empty() || seen.back().title != now.title || seen.back().progress != now.progress)
            seen.push_back(now);
    });

    bool done = false;
    auto run = [&]() -> Task<void> {
        co_await loader.initialize(false);
        done = true;
    };
    const auto started = std::chrono::steady_clock::now();
    auto running = run();
    ASSERT_TRUE(waitUntil([&] { return done; }, 120s));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(service.isModelLoaded());
    EXPECT_FALSE(service.isDownloading());
    EXPECT_LT(loader.downloadFraction(), 0.0) << "no progress outside a download";
    EXPECT_FALSE(loader.isPreparing());

    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const Seen &s) { return s.onMainThread; }));
    // Before the first byte: no number and no bar.
    EXPECT_EQ(seen.front().title, "Downloading model...");
    EXPECT_LT(seen.front().progress, 0.0);

    // Then percentages that only rise, with the bar at the same fraction, then
    // "Preparing model…" with a full bar.
    std::vector<QString> percentages;
    double last = 0;
    bool preparing = false;
    for (const Seen &s : seen) {
        SCOPED_TRACE(s.title.toStdString());
        if (s.title.startsWith("Downloading model… ")) {
            EXPECT_FALSE(preparing) << "back to downloading after preparing";
            EXPECT_GE(s.progress, last);
            EXPECT_DOUBLE_EQ(s.progress, s.fraction);
            EXPECT_EQ(
                s.title, QStringLiteral("Downloading model… %1%").arg(static_cast<int>(s.fraction * 100)));
            last = s.progress;
            if (percentages.empty() || percentages.back() != s.title)
                percentages.push_back(s.title);
        } else if (s.title == "Preparing model…") {
            preparing = true;
            EXPECT_EQ(s.progress, 1.0);
        }
    }
    EXPECT_GE(percentages.size(), 3u) << "the download shows how far it has come";
    EXPECT_TRUE(preparing);
    // The throttle lets four reports a second through (and one per change of phase), not
    // one per piece of the file.
    EXPECT_LE(static_cast<double>(seen.size()), 4.0 * elapsed + 4.0) << elapsed << " s";
}

} // namespace
} // namespace pallex::test
