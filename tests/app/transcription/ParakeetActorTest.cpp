// SPDX-License-Identifier: MIT
// The engine host on the real engine: loading the small trained model from the cache,
// downloading the reference checkpoint from a local stand-in of the model hosting
// service, and the one repair pass.
#include "app/transcription/ParakeetActor.h"
#include "app/transcription/TranscriptionError.h"
#include "app/transcription/TranscriptionService.h"
#include "engine/fakes/CoreTestSupport.h"
#include "engine/fakes/FakeModelHub.h"
#include "engine/models/CheckpointDownload.h"
#include "engine/runtime/CpuFeatures.h"
#include "fakes/FakeAudioRecorder.h"
#include "fakes/FakeMicrophonePermission.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

using namespace pallex;
using namespace pallex::test;
namespace fs = std::filesystem;

namespace {

const fs::path kSmallModel = fs::path(PALLEX_TEST_DATA_DIR) / "small-model" / "parakeet-tdt-0.6b-v3";
const fs::path kCheckpoint = fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo";

// Runs an operation to its end; the description of what it threw, if anything.
template <class T> std::optional<std::string> finish(Task<T> task)
{
    // Stays nullopt when the task finishes normally. A TranscriptionError gives its localized
    // description, so tests compare the user-facing text; any other std::exception gives what().
    std::optional<std::string> failure;
    bool done = false;
    auto wrapper = [&]() -> Task<void> {
        try {
            co_await task;
        } catch (const TranscriptionError &error) {
            failure = error.localizedDescription().toStdString();
        } catch (const std::exception &error) {
            failure = error.what();
        }
        done = true;
    };
    auto running = wrapper();
    // waitUntil spins for up to 120 s. On a time-out the expectation fails and whatever was
    // recorded so far is returned, so a hung operation returns nullopt but still fails the test.
    EXPECT_TRUE(waitUntil([&] { return done; }, std::chrono::seconds(120)));
    return failure;
}

bool initialized(ParakeetActor &actor)
{
    // Stays false if isInitialized does not finish within waitUntil's default limit.
    bool value = false, done = false;
    auto wrapper = [&]() -> Task<void> {
        value = co_await actor.isInitialized();
        done = true;
    };
    auto running = wrapper();
    EXPECT_TRUE(waitUntil([&] { return done; }));
    return value;
}

// A private data and cache home, and a hosting service that serves the reduced-width
// reference checkpoint under the official name of the version 3 checkpoint.
class ParakeetActorTest : public ::testing::Test {
protected:
    TempDir temp { "pallex-actor" };
    korvane::test::ScopedEnv env { { "XDG_DATA_HOME", (temp / "data").string() },
        { "XDG_CACHE_HOME", (temp / "cache").string() }, { "HOME", (temp / "home").string() },
        { "HF_TOKEN", std::nullopt }, { "HUGGING_FACE_HUB_TOKEN", std::nullopt },
        { "HUGGINGFACEHUB_API_TOKEN", std::nullopt } };
    // Mirrors the hub's owner/repository/file layout, so the hub serves this file under the
    // version 3 checkpoint name.
    fs::path hubCheckpoint = temp / "hub" / "nvidia" / "parakeet-tdt-0.6b-v3" / "parakeet-tdt-0.6b-v3.nemo";
    korvane::test::FakeModelHub hub { temp / "hub" };
    korvane::test::ScopedRegistry registry { hub.baseURL() };
    // Where the engine keeps its models under XDG_DATA_HOME; runtimeCache is the compiled-encoder
    // cache under XDG_CACHE_HOME.
    fs::path cache = temp / "data" / "Korvane" / "Models" / "parakeet-tdt-0.6b-v3";
    fs::path runtimeCache = temp / "cache" / "com.northquill.pallex" / "Korvane";
    LogCapture log;

    void SetUp() override
    {
        // Each test starts with a valid checkpoint on the hub; tests that need a bad download
        // overwrite it afterwards.
        fs::create_directories(hubCheckpoint.parent_path());
        fs::copy_file(kCheckpoint, hubCheckpoint);
    }
    void fillCache()
    {
        fs::create_directories(cache.parent_path());
        fs::copy(kSmallModel, cache, fs::copy_options::recursive);
    }
    void corruptVocabulary(const fs::path &folder)
    {
        // Invalid JSON makes the model load fail after the files are found, which is what triggers
        // the repair path.
        writeFile(folder / "parakeet_vocab.json", "{ not json");
    }
};

} // namespace

TEST_F(ParakeetActorTest, CompleteCacheLoadsWithoutDownloadAndTranscribes)
{
    fillCache();
    ParakeetActor actor;
    const auto silence = temp / "silence.wav";
    // 1.5 s of silent 44.1 kHz mono 16-bit audio from sox; the test needs sox on PATH and stops if
    // it exits non-zero.
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 -b 16 '" + silence.string() + "' trim 0 1.5").c_str()), 0);

    // Before a load: modelsNotLoaded and no line.
    EXPECT_EQ(finish(actor.transcribe(silence)), "Transcription models not loaded");
    EXPECT_TRUE(log.lines.empty());

    EXPECT_EQ(finish(actor.initialize(false)), std::nullopt);
    EXPECT_TRUE(initialized(actor));
    EXPECT_EQ(log.texts(),
        (std::vector<std::string> { "[Pallex] BEFORE ACTOR INITIALIZATION",
            "[Pallex] Loading ASR models (v3)...", "[Pallex] Initializing AsrManager...",
            "[Pallex] AFTER ACTOR INITIALIZATION" }));
    // A complete cache must load with no file fetched from the hub.
    EXPECT_EQ(hub.fileRequestCount(), 0u);
    // The int8 encoder is kept in the runtime cache for the next start.
    if (korvane::int8ProductsNative()) {
        int kept = 0;
        for (const auto &entry : fs::directory_iterator(runtimeCache))
            kept += entry.path().extension() == ".int8";
        // Exactly one .int8 file is kept, and this is checked only where int8 products are native.
        EXPECT_EQ(kept, 1);
    }

    // Cleared so the next two assertions see only the lines from this transcription.
    log.lines.clear();
    EXPECT_EQ(finish(actor.transcribe(silence)), std::nullopt);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].text, "[Pallex] Starting transcription of: silence.wav");
    // The text itself only when transcripts may be logged.
    EXPECT_TRUE(std::regex_match(
        log.lines[1].text, std::regex(R"(\[Pallex\] Transcription complete \(length=\d+\))")))
        << log.lines[1].text;
    log.lines.clear();
    Log::setShowsTranscripts(true);
    EXPECT_EQ(finish(actor.transcribe(silence)), std::nullopt);
    // Reset right after, because the setting is global and would otherwise leak into later tests.
    Log::setShowsTranscripts(false);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].text.rfind("[Pallex] Transcription complete: ", 0), 0u);
    // With transcripts shown, the logged text is shortened and ends in "...".
    EXPECT_EQ(log.lines[1].text.substr(log.lines[1].text.size() - 3), "...");
}

TEST_F(ParakeetActorTest, EmptyCacheDownloadsThenLoads)
{
    ParakeetActor actor;
    EXPECT_EQ(finish(actor.initialize(false)), std::nullopt);
    EXPECT_TRUE(log.printed("[Pallex] Models not found, downloading v3..."));
    EXPECT_GT(hub.fileRequestCount(), 0u);
    EXPECT_TRUE(initialized(actor));
    // The download left a complete v3 model in the data cache, not only in memory.
    EXPECT_TRUE(korvane::AsrModels::modelsExist(cache, korvane::AsrModelVersion::v3));
}

TEST_F(ParakeetActorTest, DamagedCacheIsRepairedOnce)
{
    fillCache();
    corruptVocabulary(cache);
    fs::create_directories(runtimeCache);
    writeFile(runtimeCache / "compiled.bin", "x");
    ParakeetActor actor;
    EXPECT_EQ(finish(actor.initialize(false)), std::nullopt);
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                  [](const auto &line) {
                      // The prefix is 57 characters, so requiring more than 60 means at least four
                      // characters of failure reason follow it. Exactly one such line proves the
                      // repair ran once.
                      return line.text.rfind("[Pallex] Model load failed, clearing cache and retrying: ", 0)
                          == 0
                          && line.text.size() > 60;
                  }),
        1);
    // Two loads: the one that failed on the vocabulary and the one after the repair.
    EXPECT_EQ(log.count(Log::Channel::standardOutput, "[Pallex] Loading ASR models (v3)..."), 2);
    // The repair cleared the runtime cache; the load after it may keep a fresh int8
    // encoder there.
    EXPECT_FALSE(fs::exists(runtimeCache / "compiled.bin"));
    // The repair cleared the cache, so the model had to be fetched again.
    EXPECT_GT(hub.fileRequestCount(), 0u);
    EXPECT_TRUE(initialized(actor));
}

TEST_F(ParakeetActorTest, ForcedLoadOfABadDownloadFailsWithoutASecondRepair)
{
    fillCache();
    writeFile(hubCheckpoint, "not a checkpoint");
    ParakeetActor actor;
    // initialize(true) forces a download even though the copied cache is complete; the hub now
    // serves junk.
    const auto failure = finish(actor.initialize(true));
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->empty());
    EXPECT_TRUE(log.printed("[Pallex] Models not found, downloading v3..."));
    // The checkpoint fails its import, before any load; the cache it would have
    // replaced is still there.
    EXPECT_EQ(log.count(Log::Channel::standardOutput, "[Pallex] Loading ASR models (v3)..."), 0);
    EXPECT_TRUE(korvane::AsrModels::modelsExist(cache, korvane::AsrModelVersion::v3));
    EXPECT_FALSE(std::any_of(log.lines.begin(), log.lines.end(),
        [](const auto &line) { return line.text.find("Model load failed") != std::string::npos; }));
    // No load succeeded, although an intact cache remains on disk.
    EXPECT_FALSE(initialized(actor));
}

TEST_F(ParakeetActorTest, ServiceFirstLaunchLoadsAndAForcedDownloadRepairsAnImportedFolder)
{
    FakeAudioRecorderFactory recorders;
    TranscriptionService service(std::make_unique<ParakeetActor>(),
        std::make_unique<FakeMicrophonePermission>(), recorders.function());
    EXPECT_EQ(finish(service.initialize(false)), std::nullopt);
    EXPECT_TRUE(service.isModelLoaded());
    EXPECT_FALSE(service.isDownloading());
    // From an empty cache, the first launch fetches exactly one file, the checkpoint.
    EXPECT_EQ(hub.fileRequestCount(), 1u);

    // One damaged file of the imported folder; no network: the folder stays.
    writeFile(cache / "Encoder.mlmodelc" / "coremldata.bin", "damaged");
    // The listing request fails with 503. The service's initialize still returns without throwing,
    // but the model ends up not loaded.
    hub.answer("/tree/main", { 503, "down" });
    EXPECT_EQ(finish(service.initialize(true)), std::nullopt);
    EXPECT_FALSE(service.isModelLoaded());
    // The failed forced download does not delete the imported folder.
    EXPECT_TRUE(fs::exists(cache / "Decoder.mlmodelc" / "coremldata.bin"));

    // Network back: one forced download repairs it.
    hub.clearAnswers();
    // Cleared so the count below covers only the repair download.
    hub.clearRequests();
    EXPECT_EQ(finish(service.initialize(true)), std::nullopt);
    EXPECT_TRUE(service.isModelLoaded());
    EXPECT_FALSE(service.initializationError());
    EXPECT_EQ(hub.fileRequestCount(), 1u);
}

TEST_F(ParakeetActorTest, QuitDuringTheDownloadStopsItAndKeepsThePartialFile)
{
    // About three seconds for the whole file.
    hub.paceFiles(std::chrono::milliseconds(50));
    // The partial download sits beside the model folder, in the cache's parent.
    const fs::path partial = korvane::CheckpointDownload::partialFile(cache.parent_path());
    auto actor = std::make_unique<ParakeetActor>();
    std::optional<std::string> failure;
    bool done = false;
    auto wrapper = [&](ParakeetActor &host) -> Task<void> {
        try {
            co_await host.initialize(false);
        } catch (const std::exception &error) {
            failure = error.what();
        }
        done = true;
    };
    auto running = wrapper(*actor);
    // Returns 0 while the partial file does not exist yet.
    const auto received = [&] {
        std::error_code error;
        const auto size = fs::file_size(partial, error);
        return error ? 0u : size;
    };
    // Waits for more than 131072 bytes, so the transfer is known to be under way before quitting.
    ASSERT_TRUE(waitUntil([&] { return received() > 128u * 1024; }, std::chrono::seconds(60)));

    // Quitting destroys the host: it returns once the transfer has stopped.
    actor.reset();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // The interrupted initialize reports cancellation rather than a download error.
    EXPECT_EQ(failure, "The operation was cancelled.");
    EXPECT_GT(received(), 128u * 1024);
    // The partial file stays, holding less than the whole checkpoint, and no model folder is
    // created from it.
    EXPECT_LT(received(), fs::file_size(hubCheckpoint));
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(ParakeetActorTest, ImportedCheckpointIsLoadedAndABadOneLeavesTheFolder)
{
    ParakeetActor actor;
    const fs::path junk = temp / "notes.nemo";
    writeFile(junk, "not a checkpoint");
    const auto failure = finish(actor.importCheckpoint(junk));
    ASSERT_TRUE(failure);
    // The error names the rejected file.
    EXPECT_NE(failure->find("notes.nemo"), std::string::npos) << *failure;
    EXPECT_FALSE(initialized(actor));

    EXPECT_EQ(finish(actor.importCheckpoint(kCheckpoint)), std::nullopt);
    EXPECT_TRUE(initialized(actor));
    EXPECT_TRUE(korvane::AsrModels::modelsExist(cache, korvane::AsrModelVersion::v3));
    // Counts all requests, not only file requests: an import must not touch the network at all.
    EXPECT_EQ(hub.requests().size(), 0u) << "an import needs no network";

    // A bad file afterwards: the imported model stays.
    EXPECT_TRUE(finish(actor.importCheckpoint(junk)));
    // A failed import after a good one leaves the imported model in the cache.
    EXPECT_TRUE(korvane::AsrModels::modelsExist(cache, korvane::AsrModelVersion::v3));
}
