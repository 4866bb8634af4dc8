// SPDX-License-Identifier: MIT
#include "engine/models/AsrModels.h"
#include "engine/import/ModelImporter.h"
#include "engine/models/HubDownloadError.h"
#include "engine/models/MLModelConfigurationUtils.h"
#include "engine/support/FileError.h"
#include "engine/support/SystemInfoReporter.h"

#include "engine/fakes/CoreTestSupport.h"
#include "engine/fakes/FakeModelHub.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace korvane;
using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

// Creates empty model folders only. The presence checks below are satisfied by the folders
// together with a vocabulary file, without any model contents.
void touchModels(const fs::path &folder, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        fs::create_directories(folder / name);
    }
}

// A data home in a temporary folder, a hub serving model repositories, and the fake
// networks. The repository tests use v2: v3 comes from its checkpoint.
class AsrModelsLoadTest : public ::testing::Test {
protected:
    // Members are built in declaration order. The temporary folder comes first, then the
    // environment pointing into it, then the hub, and then the registry that reads the hub's URL.
    pallex::test::TempDir temp { "korvane-load" };
    // The data home and HOME point into the temporary folder, and the three token variables are
    // unset. Cache paths and request headers therefore depend on nothing outside the test.
    ScopedEnv env { { "XDG_DATA_HOME", (temp.path() / "data").string() },
        { "HOME", (temp.path() / "home").string() }, { "HF_TOKEN", std::nullopt },
        { "HUGGING_FACE_HUB_TOKEN", std::nullopt }, { "HUGGINGFACEHUB_API_TOKEN", std::nullopt } };
    // The v2 repository sits under the hub's root folder. Tests write or damage files there to
    // change what the hub serves.
    fs::path hubRepo = temp.path() / "hub" / "Oakhollow" / "parakeet-tdt-0.6b-v2-coreml";
    FakeModelHub hub { temp.path() / "hub" };
    // Points repository lookups at the fake hub's URL for the fixture's lifetime.
    ScopedRegistry registry { hub.baseURL() };
    // Stands in for model loading and records each load's folder name, compute units and
    // low-precision flag.
    FakeLoaderScope loader;
    // The version folders follow XDG_DATA_HOME/Korvane/Models/<name>, as
    // CacheFoldersFollowTheDataHome checks.
    fs::path folder = temp.path() / "data" / "Korvane" / "Models" / "parakeet-tdt-0.6b-v2";
    fs::path v3Folder = temp.path() / "data" / "Korvane" / "Models" / "parakeet-tdt-0.6b-v3";
    static constexpr AsrModelVersion::Value v2 = AsrModelVersion::v2;
};

} // namespace

TEST(AsrModelsTest, PresenceNeedsEveryRequiredModelAndTheVocabulary)
{
    pallex::test::TempDir temp { "korvane-presence" };
    const fs::path v3 = temp / "parakeet-tdt-0.6b-v3";
    const fs::path fused = temp / "parakeet-tdt-ctc-110m";

    touchModels(
        v3, { "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc" });
    // Four model folders without parakeet_vocab.json are not enough.
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3)) << "no vocabulary";
    writeText(v3 / "parakeet_vocab.json", "[]");
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3));
    // The last component does not matter: the version's folder beside it is tested.
    EXPECT_TRUE(AsrModels::modelsExist(temp / "anything", AsrModelVersion::v3));
    EXPECT_FALSE(AsrModels::modelsExist(temp / "anything", AsrModelVersion::v2));

    // The tdtCtc110m version needs no Encoder folder.
    touchModels(fused, { "Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc" });
    writeText(fused / "parakeet_vocab.json", "[]");
    EXPECT_TRUE(AsrModels::modelsExist(fused, AsrModelVersion::tdtCtc110m));
    fs::remove_all(v3);
    // With v3 named, the fused path is redirected to the v3 folder beside it, which was just
    // removed.
    EXPECT_FALSE(AsrModels::modelsExist(fused, AsrModelVersion::v3));
}

TEST(AsrModelsTest, PresenceInfersTheVersionFromThePath)
{
    pallex::test::TempDir temp { "korvane-infer" };
    const fs::path v2 = temp / "parakeet-tdt-0.6b-v2";
    touchModels(
        v2, { "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc" });
    writeText(v2 / "parakeet_vocab.json", "[]");

    // The folder name is matched without regard to case, so the upper-case path selects v2 and
    // finds the lower-case v2 folder.
    EXPECT_TRUE(AsrModels::modelsExist(temp / "PARAKEET-TDT-0.6B-V2"));
    // An unknown name selects v3, whose folder does not exist yet. After the rename below it does.
    EXPECT_FALSE(AsrModels::modelsExist(temp / "some-models")) << "unknown names test the v3 folder";
    fs::rename(v2, temp / "parakeet-tdt-0.6b-v3");
    EXPECT_TRUE(AsrModels::modelsExist(temp / "some-models"));
}

TEST(AsrModelsTest, CacheFoldersFollowTheDataHome)
{
    // With both variables set, the absolute data home wins over HOME.
    ScopedEnv env { { "XDG_DATA_HOME", "/data/home" }, { "HOME", "/users/me" } };
    EXPECT_EQ(AsrModels::defaultCacheDirectory(), fs::path("/data/home/Korvane/Models/parakeet-tdt-0.6b-v3"));
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa),
        fs::path("/data/home/Korvane/Models/parakeet-ctc-ja"));
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), fs::path("/data/home/Korvane/Models"));

    // A relative data home is invalid and ignored.
    env.set("XDG_DATA_HOME", "relative/share");
    EXPECT_EQ(AsrModels::defaultCacheDirectory(),
        fs::path("/users/me/.local/share/Korvane/Models/parakeet-tdt-0.6b-v3"));
    env.set("XDG_DATA_HOME", std::nullopt);
    // Repo::parakeetV2 resolves to the same v2 folder name under the same models root.
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV2),
        fs::path("/users/me/.local/share/Korvane/Models/parakeet-tdt-0.6b-v2"));
}

TEST(AsrModelsTest, ClearingCachesRemovesOnlyTheModelFolders)
{
    pallex::test::TempDir temp { "korvane-clear" };
    ScopedEnv env { { "XDG_DATA_HOME", (temp / "data").string() }, { "HOME", (temp / "home").string() } };
    const fs::path root = temp / "data" / "Korvane" / "Models";
    // Two version folders, a folder in the older HOME/.cache/korvane location, and a settings file
    // that must survive.
    writeText(root / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json", "[]");
    writeText(root / "parakeet-tdt-0.6b-v2" / "parakeet_vocab.json", "[]");
    writeText(temp / "home" / ".cache" / "korvane" / "Models" / "old" / "x", "x");
    writeText(temp / "data" / "Korvane" / "settings.json", "{}");

    // Repo::parakeet names only the v3 folder, so v2 stays. A second call on the removed folder
    // must not fail.
    ModelCache::clearModelCache(Repo::parakeet, root);
    EXPECT_FALSE(fs::exists(root / "parakeet-tdt-0.6b-v3"));
    EXPECT_TRUE(fs::exists(root / "parakeet-tdt-0.6b-v2"));
    ModelCache::clearModelCache(Repo::parakeet, root); // nothing there: no failure

    // Clearing all caches removes the whole Models root and the older cache folder, but not other
    // files under the Korvane data folder.
    ModelCache::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(temp / "home" / ".cache" / "korvane" / "Models"));
    EXPECT_TRUE(fs::exists(temp / "data" / "Korvane" / "settings.json"));
}

TEST(AsrModelsTest, VocabularyShapes)
{
    pallex::test::TempDir temp { "korvane-vocab" };
    const fs::path folder = temp / "parakeet-tdt-0.6b-v3";
    // parsingFailed is for text that is not JSON, and unexpected is for valid JSON of the wrong
    // shape.
    const std::string parsingFailed = "Failed to load ASR models: Vocabulary parsing failed";
    const std::string unexpected = "Failed to load ASR models: Vocabulary file has unexpected format";
    struct Case {
        const char *name;
        std::string json;
        std::map<int, std::string> vocabulary;
        std::string error;
    };
    // An object key becomes an id only when the whole key is an integer, sign included: "+1" and
    // "-2" are kept, while "x", "1.5" and " 3" are skipped. Any non-string value makes the whole
    // file unexpected.
    const Case cases[] = {
        { "array", R"(["<unk>", "▁the", "s"])", { { 0, "<unk>" }, { 1, "▁the" }, { 2, "s" } }, "" },
        { "object",
            R"({"0": "a", "+1": "b", "x": "skipped", "-2": "neg", "1.5": "skipped", " 3": "skipped"})",
            { { 0, "a" }, { 1, "b" }, { -2, "neg" } }, "" },
        { "number", "42", {}, unexpected },
        { "object with a number", R"({"0": 5})", {}, unexpected },
        { "array with a number", R"(["a", 1])", {}, unexpected },
        { "not json", "this is not json", {}, parsingFailed },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeText(folder / "parakeet_vocab.json", c.json);
        // Log lines are captured per case, because only a parse failure writes the error line
        // checked below.
        CapturedLogLines lines;
        auto vocabulary = AsrModels::loadVocabulary(folder, AsrModelVersion::v3);
        if (c.error.empty()) {
            ASSERT_TRUE(vocabulary) << vocabulary.error().description;
            EXPECT_EQ(*vocabulary, c.vocabulary);
            continue;
        }
        ASSERT_FALSE(vocabulary);
        EXPECT_TRUE(vocabulary.error().is(AsrModelsError::domain, AsrModelsError::loadingFailedCode));
        EXPECT_EQ(vocabulary.error().description, c.error);
        const bool logged
            = lines.text().find("[ERROR] [Korvane.AsrModels] Failed to load or parse vocabulary file at "
                  + (folder / "parakeet_vocab.json").string() + ": ")
            != std::string::npos;
        EXPECT_EQ(logged, c.error == parsingFailed);
    }

    // With the file gone, the error is model-not-found with the full path, and the log asks for
    // the vocabulary to be downloaded.
    fs::remove(folder / "parakeet_vocab.json");
    CapturedLogLines lines;
    auto missing = AsrModels::loadVocabulary(folder, AsrModelVersion::v3);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description,
        "ASR model 'parakeet_vocab.json' not found at: " + (folder / "parakeet_vocab.json").string());
    EXPECT_NE(
        lines.text().find("Please ensure the vocab file is downloaded with the models."), std::string::npos);
}

TEST(AsrModelsTest, ErrorDescriptions)
{
    EXPECT_EQ(AsrModelsError::modelNotFound("Encoder.mlmodelc", "/m/Encoder.mlmodelc").description,
        "ASR model 'Encoder.mlmodelc' not found at: /m/Encoder.mlmodelc");
    EXPECT_EQ(
        AsrModelsError::downloadFailed("offline").description, "Failed to download ASR models: offline");
    EXPECT_EQ(AsrModelsError::loadingFailed("x").description, "Failed to load ASR models: x");
    EXPECT_EQ(AsrModelsError::modelCompilationFailed("bad").description,
        "Failed to compile ASR models: bad. Try deleting the models and re-downloading.");
    EXPECT_EQ(HubDownloadError::htmlErrorResponse("tree", "<html>").description,
        "HuggingFace returned HTML instead of JSON for tree (rate limit or server issue): <html>");
    const int codes[] = { AsrModelsError::modelNotFound("", "").code, AsrModelsError::downloadFailed("").code,
        AsrModelsError::loadingFailed("").code, AsrModelsError::modelCompilationFailed("").code };
    // The four error kinds carry codes 0 to 3 in this order.
    EXPECT_EQ(std::vector<int>(std::begin(codes), std::end(codes)), (std::vector<int> { 0, 1, 2, 3 }));
}

TEST(AsrModelsTest, Configurations)
{
    const auto standard = AsrModels::defaultConfiguration();
    // The default configuration uses the CPU and Neural Engine and allows low-precision GPU
    // accumulation.
    EXPECT_EQ(standard.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(standard.allowLowPrecisionAccumulationOnGPU);

    // CI starts unset, and optimizedConfiguration(true) then keeps the default's units and flag.
    ScopedEnv env { { "CI", std::nullopt } };
    auto optimized = AsrModels::optimizedConfiguration(true);
    EXPECT_EQ(optimized.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(optimized.allowLowPrecisionAccumulationOnGPU);
    // With CI set, even to an empty string, and false passed, the result drops to CPU only without
    // low-precision accumulation.
    env.set("CI", "");
    optimized = AsrModels::optimizedConfiguration(false);
    EXPECT_EQ(optimized.computeUnits, ComputeUnits::cpuOnly);
    EXPECT_FALSE(optimized.allowLowPrecisionAccumulationOnGPU);

    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
    // Our runtime runs the models on any processor, x86-64 included.
    auto valid = AsrModels::isModelValid(AsrModelVersion::v3);
    ASSERT_TRUE(valid);
    EXPECT_TRUE(*valid);
}

TEST_F(AsrModelsLoadTest, CompleteFolderLoadsWithoutTheNetwork)
{
    // A complete v3 folder whose vocabulary has 8192 entries, t0 to t8191.
    writeModelRepository(v3Folder, 8192);
    std::vector<DownloadProgress> progress;
    auto models = AsrModels::load(v3Folder, std::nullopt, AsrModelVersion::v3,
        [&](const DownloadProgress &report) { progress.push_back(report); });
    ASSERT_TRUE(models) << models.error().description;

    // A complete folder loads without a single hub request.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(SystemInfoReporter::shared().didLog());
    ASSERT_TRUE(models->preprocessor && models->encoder && models->decoder && models->joint);
    EXPECT_EQ(models->preprocessor->description().kind, "preprocessor");
    EXPECT_EQ(models->encoder->description().kind, "encoder");
    EXPECT_EQ(models->decoder->description().kind, "decoder");
    EXPECT_EQ(models->joint->description().kind, "joint");
    EXPECT_FALSE(models->ctcHead);
    EXPECT_EQ(models->vocabulary.size(), 8192u);
    EXPECT_EQ(models->vocabulary.at(8191), "t8191");
    EXPECT_EQ(models->version, AsrModelVersion::v3);
    EXPECT_TRUE(models->usesSplitFrontend());
    EXPECT_EQ(models->configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);

    const auto loads = loader.loads();
    // There is one load per network, in this order. In the split frontend the preprocessor is
    // loaded for the CPU only, while the rest use the configuration's units; every load allows low
    // precision.
    ASSERT_EQ(loads.size(), 4u);
    const std::pair<const char *, ComputeUnits> expected[] = {
        { "Preprocessor.mlmodelc", ComputeUnits::cpuOnly },
        { "Encoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine },
        { "Decoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine },
        { "JointDecision.mlmodelc", ComputeUnits::cpuAndNeuralEngine },
    };
    for (size_t i = 0; i < loads.size(); ++i) {
        EXPECT_EQ(loads[i].folder, expected[i].first);
        EXPECT_EQ(loads[i].computeUnits, expected[i].second) << loads[i].folder;
        EXPECT_TRUE(loads[i].allowLowPrecision);
    }

    // Three loadModels calls: found locally (0.5), then each model from 0.5 up to 1.0.
    const std::vector<DownloadProgress> expectedProgress = {
        { 0.5, DownloadPhase::downloading(0, 0) },
        { 0.5, DownloadPhase::compiling("Preprocessor.mlmodelc") },
        { 1.0, DownloadPhase::compiling("") },
        { 0.5, DownloadPhase::downloading(0, 0) },
        { 0.5, DownloadPhase::compiling("Encoder.mlmodelc") },
        { 1.0, DownloadPhase::compiling("") },
        { 0.5, DownloadPhase::downloading(0, 0) },
        { 0.5, DownloadPhase::compiling("Decoder.mlmodelc") },
        { 0.75, DownloadPhase::compiling("JointDecision.mlmodelc") },
        { 1.0, DownloadPhase::compiling("") },
    };
    // Each call reports 0.5 once its files are found locally, then splits 0.5 to 1.0 evenly among
    // its models. The decoder and joint share one call, so they start at 0.5 and 0.75, and 1.0
    // closes the call.
    EXPECT_EQ(progress, expectedProgress);
}

TEST_F(AsrModelsLoadTest, DamagedEncoderIsDeletedFetchedAgainAndLoaded)
{
    // The hub and the local cache both hold a 32-entry vocabulary, so the hub can serve the
    // repair.
    writeModelRepository(hubRepo, 32);
    writeModelRepository(folder, 32);
    // Without coremldata.bin the encoder fails its first load. The stale file shows whether the
    // repair deletes the whole folder before fetching.
    fs::remove(folder / "Encoder.mlmodelc" / "coremldata.bin");
    writeText(folder / "stale.txt", "left over");

    CapturedLogLines lines;
    auto models = AsrModels::load(folder, std::nullopt, v2);
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_TRUE(models->encoder);
    EXPECT_EQ(models->vocabulary.size(), 32u);
    EXPECT_TRUE(fs::is_regular_file(folder / "Encoder.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(folder / "stale.txt")) << "the repair deletes the whole folder";
    // The repair must have downloaded at least one file from the hub.
    EXPECT_GT(hub.fileRequestCount(), 0u);

    const std::string text = lines.text();
    // Both the detailed error and the warning that the first load failed are logged.
    EXPECT_NE(text.find("[ERROR] [Korvane.DownloadUtils] Missing coremldata.bin in Encoder.mlmodelc"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("[WARN] [Korvane.DownloadUtils] First load failed: Missing coremldata.bin in model: "
                        "Encoder.mlmodelc"),
        std::string::npos)
        << text;
}

TEST_F(AsrModelsLoadTest, OtherLocalDamageIsRepairedToo)
{
    writeModelRepository(hubRepo, 8);
    struct Case {
        const char *name;
        std::function<void()> damage;
        const char *firstError;
    };
    const Case cases[] = {
        { "model folder is a file",
            [&] {
                fs::remove_all(folder / "Decoder.mlmodelc");
                writeText(folder / "Decoder.mlmodelc", "not a folder");
            },
            "First load failed: Model path is not a directory: Decoder.mlmodelc" },
        { "model folder missing with the cache otherwise complete",
            [&] { fs::remove_all(folder / "Preprocessor.mlmodelc"); }, nullptr },
        { "truncated model file",
            [&] { writeText(folder / "JointDecision.mlmodelc" / "coremldata.bin", "short"); },
            "First load failed: Model file " },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh, complete copy, so earlier repairs cannot hide later damage.
        fs::remove_all(folder);
        writeModelRepository(folder, 8);
        c.damage();
        CapturedLogLines lines;
        auto models = AsrModels::load(folder, std::nullopt, v2);
        ASSERT_TRUE(models) << models.error().description;
        // A null firstError means that case's log text is not checked; the load must still
        // succeed.
        if (c.firstError) {
            EXPECT_NE(lines.text().find(c.firstError), std::string::npos) << lines.text();
        }
    }
}

TEST_F(AsrModelsLoadTest, SecondFailureReachesTheCaller)
{
    struct Case {
        const char *name;
        std::function<void()> damage;
        std::string domain;
        int code;
        std::string description;
    };
    // In every case the hub's own copy is damaged or refused. The refetch after the first failure
    // then fails again, and that second error reaches the caller.
    const Case cases[] = {
        { "no coremldata.bin on the server",
            [&] {
                fs::remove(hubRepo / "Decoder.mlmodelc" / "coremldata.bin");
                writeText(hubRepo / "Decoder.mlmodelc" / "metadata.json", "{}");
            },
            FileError::domain, FileError::fileReadCorruptFile,
            "Missing coremldata.bin in model: Decoder.mlmodelc" },
        { "model is a file on the server",
            [&] {
                fs::remove_all(hubRepo / "Decoder.mlmodelc");
                writeText(hubRepo / "Decoder.mlmodelc", "not a folder");
            },
            HubDownloadError::domain, HubDownloadError::modelNotFoundCode,
            "Model file not found: Decoder.mlmodelc" },
        { "unreadable model file",
            [&] { writeText(hubRepo / "Decoder.mlmodelc" / "coremldata.bin", "short"); }, "ModelError", -1,
            "" },
        { "server rate-limits the listing",
            [&] {
                hub.answer("/tree/main", { 429, "slow down" });
            },
            HubDownloadError::domain, HubDownloadError::rateLimitedCode,
            hub.baseURL().substr(std::string("http://").size())
                + " rate limit encountered: Rate limited while listing files" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The hub folder, its scripted answers and the cache are reset, so one case's damage does
        // not leak into the next.
        fs::remove_all(temp.path() / "hub");
        fs::remove_all(folder);
        hub.clearAnswers();
        writeModelRepository(hubRepo, 8);
        c.damage();
        auto models = AsrModels::load(folder, std::nullopt, v2);
        ASSERT_FALSE(models);
        EXPECT_EQ(models.error().domain, c.domain);
        // A negative code or an empty description skips that check; the unreadable file is checked
        // only by its domain.
        if (c.code >= 0) {
            EXPECT_EQ(models.error().code, c.code);
        }
        if (!c.description.empty()) {
            EXPECT_EQ(models.error().description, c.description);
        }
    }
}

TEST_F(AsrModelsLoadTest, MissingVocabularyIsNotRepaired)
{
    writeModelRepository(folder, 8);
    fs::remove(folder / "parakeet_vocab.json");
    // With no directory given, the default v2 folder under the data home is used, which is the
    // fixture's folder. A missing vocabulary is reported as not found and triggers no hub request,
    // unlike a damaged model.
    auto models = AsrModels::loadFromCache(std::nullopt, v2);
    ASSERT_FALSE(models);
    EXPECT_TRUE(models.error().is(AsrModelsError::domain, AsrModelsError::modelNotFoundCode));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(AsrModelsLoadTest, StoppedLoadKeepsTheCache)
{
    writeModelRepository(folder, 8);
    fs::remove(folder / "Encoder.mlmodelc" / "coremldata.bin");
    std::stop_source stop;
    // The stop is requested before loading starts. The load returns a cancellation error, and the
    // decoder file remains, so nothing is deleted despite the damaged encoder.
    stop.request_stop();
    auto models = AsrModels::load(folder, std::nullopt, v2, {}, stop.get_token());
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().domain, cancellationError().domain);
    EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(AsrModelsLoadTest, DownloadSkipsAPresentCacheAndForceFetchesAgain)
{
    writeModelRepository(hubRepo, 16);
    writeModelRepository(folder, 16);
    // Without force, a folder that already passes the presence check is returned as it is.
    auto present = AsrModels::download(folder, false, v2);
    ASSERT_TRUE(present) << present.error().description;
    EXPECT_EQ(*present, folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(loader.loads().empty()) << "a present cache is not even opened";

    writeText(folder / "marker.txt", "old");
    // Force deletes the folder, as the vanished marker shows, then fetches everything again and
    // loads each model once.
    auto forced = AsrModels::download(folder, true, v2);
    ASSERT_TRUE(forced) << forced.error().description;
    EXPECT_FALSE(fs::exists(folder / "marker.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(folder, v2));
    // Each model is loaded once to prove it usable.
    EXPECT_EQ(loader.loads().size(), 4u);
    EXPECT_GE(hub.fileRequestCount(), 6u);

    // Force on a folder of another name clears the version's folder beside it, not
    // the folder named.
    writeText(folder.parent_path() / "other" / "keep.txt", "mine");
    writeText(folder / "marker.txt", "old");
    // Forcing on a folder of another name clears the version's folder beside it and leaves
    // other/keep.txt untouched.
    auto sibling = AsrModels::download(folder.parent_path() / "other", true, v2);
    ASSERT_TRUE(sibling) << sibling.error().description;
    EXPECT_TRUE(fs::exists(folder.parent_path() / "other" / "keep.txt"));
    EXPECT_FALSE(fs::exists(folder / "marker.txt"));
}

TEST_F(AsrModelsLoadTest, DownloadAndLoadFillsAnEmptyCache)
{
    writeModelRepository(hubRepo, 16);
    // HF_TOKEN is set after the fixture unset it, and every request must carry it as a bearer
    // token.
    env.set("HF_TOKEN", "hub-token");
    auto models = AsrModels::downloadAndLoad(folder, std::nullopt, v2);
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_EQ(models->vocabulary.size(), 16u);
    // A v2 cache is filled without any CTC head folder.
    EXPECT_FALSE(fs::exists(folder / "CtcHead.mlmodelc"));
    for (const auto &request : hub.requests()) {
        EXPECT_EQ(request.authorization, "Bearer hub-token") << request.path;
    }
}

TEST_F(AsrModelsLoadTest, RealNetworksAreFetchedRepairedAndLoaded)
{
    // A reduced-width model imported from the reference checkpoint, served by the hub and
    // loaded by the real runtime.
    ModelCache::setModelLoader({});
    const fs::path imported = temp.path() / "import";
    auto summary = ModelImporter::importCheckpoint(
        fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo", imported);
    ASSERT_TRUE(summary) << summary.error().description;
    fs::create_directories(hubRepo.parent_path());
    // Moving the import's output into the hub repository makes the hub serve real networks.
    fs::rename(summary->modelFolder, hubRepo);

    auto models = AsrModels::downloadAndLoad(folder, std::nullopt, v2);
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_EQ(models->preprocessor->description().kind, "preprocessor");
    EXPECT_EQ(models->encoder->description().kind, "encoder");
    EXPECT_EQ(models->decoder->description().kind, "decoder");
    EXPECT_EQ(models->joint->description().kind, "joint");
    EXPECT_EQ(models->vocabulary.size(), 8192u);

    fs::remove(folder / "Encoder.mlmodelc" / "coremldata.bin");
    // Requests are cleared, so the count below reflects only the repair's downloads.
    hub.clearRequests();
    // The same repair path as with fake networks: loadFromCache finds the encoder damaged and
    // fetches it again.
    auto repaired = AsrModels::loadFromCache(std::nullopt, v2);
    ASSERT_TRUE(repaired) << repaired.error().description;
    EXPECT_EQ(repaired->encoder->description().kind, "encoder");
    EXPECT_GT(hub.fileRequestCount(), 0u);
}

TEST_F(AsrModelsLoadTest, FusedFrontendLoadsWithOrWithoutItsCtcHead)
{
    const fs::path fused = folder.parent_path() / "parakeet-tdt-ctc-110m";
    writeTinyModel(fused / "Preprocessor.mlmodelc", "preprocessor");
    writeTinyModel(fused / "Decoder.mlmodelc", "decoder");
    writeTinyModel(fused / "JointDecision.mlmodelc", "joint");
    writeText(fused / "parakeet_vocab.json", vocabularyJson(4));

    // No head anywhere: the hub knows no such repository, and the load goes on without it.
    CapturedLogLines lines;
    // The fused 110m version has no encoder. Without a head locally or on the hub, the load still
    // succeeds and logs a warning.
    auto withoutHead = AsrModels::load(fused, std::nullopt, AsrModelVersion::tdtCtc110m);
    ASSERT_TRUE(withoutHead) << withoutHead.error().description;
    EXPECT_FALSE(withoutHead->encoder);
    EXPECT_FALSE(withoutHead->ctcHead);
    EXPECT_FALSE(withoutHead->usesSplitFrontend());
    EXPECT_NE(
        lines.text().find("[WARN] [Korvane.AsrModels] CTC head model not available: "), std::string::npos);
    // In a fused frontend the preprocessor uses the configuration's units, unlike the CPU-only
    // preprocessor of the split frontend.
    EXPECT_EQ(loader.loads().front().computeUnits, ComputeUnits::cpuAndNeuralEngine)
        << "a fused preprocessor runs with the configuration's units";

    // A tiny model of kind joint serves as the head's files.
    writeTinyModel(fused / "CtcHead.mlmodelc", "joint");
    auto withHead = AsrModels::load(fused, std::nullopt, AsrModelVersion::tdtCtc110m);
    ASSERT_TRUE(withHead) << withHead.error().description;
    EXPECT_TRUE(withHead->ctcHead);

    // A head that is there but cannot be loaded is left out too.
    writeText(fused / "CtcHead.mlmodelc" / "coremldata.bin", "short");
    auto brokenHead = AsrModels::load(fused, std::nullopt, AsrModelVersion::tdtCtc110m);
    ASSERT_TRUE(brokenHead) << brokenHead.error().description;
    EXPECT_FALSE(brokenHead->ctcHead);
}

TEST_F(AsrModelsLoadTest, PrecisionTheFolderCannotGiveIsRefusedAndTheCacheKept)
{
    // An int8 import holds no float32 weights: asking for float32 is the caller's error,
    // not damage, so nothing is deleted or fetched.
    ModelCache::setModelLoader({});
    auto summary
        = ModelImporter::importCheckpoint(fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo",
            temp.path() / "import", ElementType::int8);
    ASSERT_TRUE(summary) << summary.error().description;
    fs::create_directories(v3Folder.parent_path());
    fs::rename(summary->modelFolder, v3Folder);

    ModelConfiguration configuration = AsrModels::defaultConfiguration();
    configuration.precision = ComputePrecision::float32;
    // Asking for float32 from an int8 folder is refused with a message that mentions --precision.
    // Nothing is fetched from the hub and the encoder file is kept.
    auto refused = AsrModels::load(v3Folder, configuration);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description.find("--precision"), std::string::npos)
        << refused.error().description;
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(fs::exists(v3Folder / "Encoder.mlmodelc" / "coremldata.bin"));

    // The default configuration loads the same folder unchanged.
    auto loaded = AsrModels::load(v3Folder);
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_EQ(loaded->encoder->description().kind, "encoder");
}
