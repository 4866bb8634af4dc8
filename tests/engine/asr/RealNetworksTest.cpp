// SPDX-License-Identifier: MIT
// The pipeline on real networks: the reduced-width checkpoint of tests/data/reference
// (random weights, 2 conformer layers of width 64, prediction network 2 × 32) imported
// at test time with `korvane import`, checked against the reference implementation's
// greedy decoding of the same audio.
#include "engine/asr/AsrManager.h"

#include "engine/asr/ASRConstants.h"
#include "engine/asr/TdtDecoderV3.h"
#include "engine/audio/AudioConverter.h"
#include "engine/audio/AudioFixtures.h"
#include "engine/runtime/CpuFeatures.h"
#include "support/AllocationCounter.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <unistd.h>

using namespace korvane;
using pallex::test::TempDir;

namespace {

const std::filesystem::path referenceDir = std::filesystem::path(PALLEX_TEST_DATA_DIR) / "reference";

class RealNetworksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new TempDir("korvane-models");
        const std::string command = std::string(KORVANE_CLI) + " import "
            + (referenceDir / "small.nemo").string() + " --out " + root_->path().string() + " > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        ModelConfiguration exact;
        exact.computeUnits = ComputeUnits::cpuOnly;
        auto loaded = AsrModels::load(modelFolder(), exact);
        ASSERT_TRUE(loaded.ok()) << loaded.error().description;
        models_ = new AsrModels(std::move(*loaded));
    }
    static void TearDownTestSuite()
    {
        delete models_;
        delete root_;
        models_ = nullptr;
        root_ = nullptr;
    }

    static std::filesystem::path modelFolder() { return root_->path() / "parakeet-tdt-0.6b-v3"; }

    void SetUp() override
    {
        ASSERT_NE(models_, nullptr);
        ASRConfig config;
        config.encoderHiddenSize = 64; // the reduced encoder's width
        manager_ = std::make_unique<AsrManager>(config);
        manager_->loadModels(*models_);
    }

    static std::vector<float> speech()
    {
        return AudioConverter().resampleAudioFile(referenceDir / "speech.wav").value();
    }

    static TempDir *root_;
    static AsrModels *models_;
    std::unique_ptr<AsrManager> manager_;
};

TempDir *RealNetworksTest::root_ = nullptr;
AsrModels *RealNetworksTest::models_ = nullptr;

// Points TMPDIR at a fresh folder for the test's lifetime.
struct ScopedTmpdir {
    TempDir dir;
    ScopedTmpdir() { setenv("TMPDIR", dir.path().c_str(), 1); }
    ~ScopedTmpdir() { unsetenv("TMPDIR"); }
    std::size_t leftovers() const
    {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(dir / ("korvane-" + std::to_string(getuid())), ec);
             !ec && it != decltype(it)(); ++it)
            ++n;
        return n;
    }
};

// `samples` copies of the speech one after another, each followed by half a second of
// silence.
std::vector<float> repeated(const std::vector<float> &speech, int copies)
{
    std::vector<float> out;
    for (int i = 0; i < copies; ++i) {
        out.insert(out.end(), speech.begin(), speech.end());
        out.insert(out.end(), 8000, 0.0f);
    }
    return out;
}

} // namespace

TEST_F(RealNetworksTest, OneWindowMatchesTheReferenceDecoding)
{
    std::ifstream in(referenceDir / "ref" / "summary.json");
    const auto summary = nlohmann::json::parse(in);
    const auto tokens = summary["tokens"].get<std::vector<int>>();
    const auto frames = summary["frames"].get<std::vector<int>>();
    const auto durations = summary["durations"].get<std::vector<int>>();

    // The reference decoded exactly 48000 samples; the window stage is given that length.
    auto audio = speech();
    ASSERT_EQ(audio.size(), 48000u);
    std::vector<float> window(ASRConstants::maxModelSamples, 0.0f);
    std::copy(audio.begin(), audio.end(), window.begin());
    auto state = TdtDecoderState::make(2, manager_->decoderHiddenSize()).value();
    auto output = manager_->executeWindowInference(window, 48000, std::nullopt, state, 0, true, 0);
    ASSERT_TRUE(output.ok()) << output.error().description;
    EXPECT_EQ(output->encoderLength, 38);
    const TdtHypothesis &hyp = output->hypothesis;

    // Up to the first token at the last frame both decoders take the same path. There the
    // reference keeps emitting (10 symbols a frame); this decoder moves a second token at
    // one frame on, which ends the window, and the flush emits at most 10 more.
    const std::size_t shared = 9;
    ASSERT_GE(hyp.ySequence.size(), shared);
    EXPECT_EQ(std::vector<int>(hyp.ySequence.begin(), hyp.ySequence.begin() + shared),
        std::vector<int>(tokens.begin(), tokens.begin() + shared));
    EXPECT_EQ(std::vector<int>(hyp.timestamps.begin(), hyp.timestamps.begin() + shared),
        std::vector<int>(frames.begin(), frames.begin() + shared));
    EXPECT_EQ(std::vector<int>(hyp.tokenDurations.begin(), hyp.tokenDurations.begin() + shared),
        std::vector<int>(durations.begin(), durations.begin() + shared));
    EXPECT_LE(hyp.ySequence.size(), shared + 10);
    for (std::size_t i = shared; i < hyp.timestamps.size(); ++i)
        EXPECT_LE(hyp.timestamps[i], 37);
}

TEST_F(RealNetworksTest, ReducedPrecisionGivesTheSameTokensAsFloat32)
{
    auto audio = speech();
    std::vector<float> window(ASRConstants::maxModelSamples, 0.0f);
    std::copy(audio.begin(), audio.end(), window.begin());
    auto decode = [&](AsrManager &manager) {
        auto state = TdtDecoderState::make(2, manager.decoderHiddenSize()).value();
        auto output = manager.executeWindowInference(window, 48000, std::nullopt, state, 0, true, 0);
        EXPECT_TRUE(output.ok()) << output.error().description;
        return output.ok() ? output->hypothesis : TdtHypothesis {};
    };
    const TdtHypothesis exact = decode(*manager_);
    ASSERT_FALSE(exact.ySequence.empty());

    // The default configuration (int8 or bfloat16 where the processor has it; elsewhere
    // float32, which agrees trivially), and each reduced path the processor runs natively.
    std::vector<ComputePrecision> precisions { ComputePrecision::automatic };
    if (bf16ProductsNative())
        precisions.push_back(ComputePrecision::bfloat16);
    if (int8ProductsNative())
        precisions.push_back(ComputePrecision::int8);
    for (auto precision : precisions) {
        ModelConfiguration configuration;
        configuration.precision = precision;
        auto reducedModels = AsrModels::load(modelFolder(), configuration);
        ASSERT_TRUE(reducedModels.ok()) << reducedModels.error().description;
        ASRConfig config;
        config.encoderHiddenSize = 64;
        AsrManager reduced(config);
        reduced.loadModels(*reducedModels);
        const TdtHypothesis approximate = decode(reduced);
        EXPECT_EQ(approximate.ySequence, exact.ySequence) << computePrecisionName(precision);
        EXPECT_EQ(approximate.timestamps, exact.timestamps) << computePrecisionName(precision);
        EXPECT_EQ(approximate.tokenDurations, exact.tokenDurations) << computePrecisionName(precision);
    }
}

TEST_F(RealNetworksTest, DecodingStepsAllocateNothing)
{
    // Random encoder frames through the reference's prediction and joint networks: a
    // decode call makes its buffers once, so its allocations do not depend on how many
    // joint and prediction steps it takes.
    constexpr int width = 64, frames = 200;
    MultiArray encoded = MultiArray::allocate({ 1, width, frames }, ElementType::float32);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for (int64_t i = 0; i < encoded.count(); ++i)
        encoded.data<float>()[i] = value(rng);
    TdtDecoderV3 decoder;
    decoder.config.encoderHiddenSize = width;

    struct Run {
        std::size_t allocations = 0, tokens = 0;
    };
    auto decode = [&](int length) {
        auto state = TdtDecoderState::make(2, manager_->decoderHiddenSize()).value();
        Run run;
        pallex::test::AllocationCounter counter;
        auto hypothesis
            = decoder.decode(encoded, length, length, *models_->decoder, *models_->joint, state, 0, true, 0);
        run.allocations = counter.count();
        EXPECT_TRUE(hypothesis.ok()) << hypothesis.error().description;
        run.tokens = hypothesis.ok() ? hypothesis->ySequence.size() : 0;
        return run;
    };
    decode(frames); // the networks' own buffers and pools fill on first use
    const Run shortRun = decode(20), longRun = decode(frames);
    EXPECT_GT(longRun.tokens, shortRun.tokens + 5) << "the long run must take many more prediction steps";
    EXPECT_EQ(longRun.allocations, shortRun.allocations);
}

TEST_F(RealNetworksTest, TheFileCommandPrintsTheTranscriptOrTheResultRecord)
{
    TempDir out;
    const std::string base
        = std::string(KORVANE_CLI) + " transcribe --models " + modelFolder().string() + " ";
    const auto speechFile = (referenceDir / "speech.wav").string();
    ASSERT_EQ(std::system((base + "--quiet " + speechFile + " > " + (out / "text").string()).c_str()), 0);
    ASSERT_EQ(
        std::system((base + "--quiet --json " + speechFile + " > " + (out / "json").string()).c_str()), 0);

    // The command loads with the default configuration (reduced precision allowed).
    auto defaultModels = AsrModels::load(modelFolder());
    ASSERT_TRUE(defaultModels.ok());
    ASRConfig config;
    config.encoderHiddenSize = 64;
    AsrManager manager(config);
    manager.loadModels(*defaultModels);
    auto direct = manager.transcribe(std::filesystem::path(speechFile));
    ASSERT_TRUE(direct.ok()) << direct.error().description;
    EXPECT_EQ(pallex::test::readFile(out / "text"), direct->text + "\n");
    const auto json = nlohmann::json::parse(pallex::test::readFile(out / "json"));
    EXPECT_EQ(json["text"], direct->text);
    EXPECT_EQ(json["duration"], 3.0);
    EXPECT_EQ(json["tokenTimings"].size(), direct->tokenTimings->size());
    EXPECT_FALSE(json.contains("performanceMetrics"));

    EXPECT_EQ(WEXITSTATUS(std::system((base + "--quiet >/dev/null 2>&1").c_str())), 2);
    EXPECT_EQ(WEXITSTATUS(std::system((base + "--quiet /nonexistent.wav >/dev/null 2>&1").c_str())), 1);
}

TEST_F(RealNetworksTest, LongRecordingKeepsTheFirstWindowsTokens)
{
    // 20 s: two windows. Tokens well before the first window's overlap come out exactly
    // as when the first window's audio is transcribed alone.
    const auto audio = repeated(speech(), 6); // 6 × 3.5 s = 21 s
    auto whole = manager_->transcribe(audio);
    ASSERT_TRUE(whole.ok()) << whole.error().description;
    EXPECT_DOUBLE_EQ(whole->duration, 21.0);

    auto firstWindow = manager_->transcribe(std::span<const float>(audio.data(), 238080));
    ASSERT_TRUE(firstWindow.ok());
    auto early = [](const ASRResult &result) {
        std::vector<std::pair<int, double>> out;
        for (const auto &t : *result.tokenTimings)
            if (t.startTime < 10.0) // before frame 125, ahead of the overlap from 12.88 s
                out.emplace_back(t.tokenId, t.startTime);
        return out;
    };
    EXPECT_FALSE(early(*firstWindow).empty());
    EXPECT_EQ(early(*whole), early(*firstWindow));
    // Timings are ordered and inside the audio.
    const auto &timings = *whole->tokenTimings;
    for (std::size_t i = 1; i < timings.size(); ++i)
        EXPECT_LE(timings[i - 1].startTime, timings[i].startTime);
    ASSERT_FALSE(timings.empty());
    EXPECT_LT(timings.back().startTime, 21.0);
}

TEST_F(RealNetworksTest, LongFileIsTranscribedFromDiskLikeFromMemory)
{
    ScopedTmpdir tmp;
    TempDir dir;
    const auto audio = repeated(speech(), 10); // 35 s, over the 30 s threshold
    const auto file = dir / "long.wav";
    ASSERT_TRUE(pallex::test::writeAudio(file, 16000, 1, static_cast<long>(audio.size()),
        SF_FORMAT_WAV | SF_FORMAT_FLOAT, [&](long i, int) { return audio[static_cast<std::size_t>(i)]; }));
    auto fromDisk = manager_->transcribe(file);
    ASSERT_TRUE(fromDisk.ok()) << fromDisk.error().description;
    EXPECT_EQ(tmp.leftovers(), 0u);
    auto fromMemory = manager_->transcribe(audio);
    ASSERT_TRUE(fromMemory.ok());
    EXPECT_EQ(fromDisk->text, fromMemory->text);
    EXPECT_EQ(*fromDisk->tokenTimings, *fromMemory->tokenTimings);
    EXPECT_DOUBLE_EQ(fromDisk->duration, 35.0);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(manager_->transcribe(file, AudioSource::system, stop.get_token()).ok());
    EXPECT_EQ(tmp.leftovers(), 0u);
}
