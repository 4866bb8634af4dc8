// SPDX-License-Identifier: MIT
// Recognition of real speech, end to end: sentences spoken by espeak-ng in a voice and
// at a speed the small test model never heard in training, written as 44.1 kHz WAV files
// by sox, transcribed from the files by AsrManager with the small model that
// tools/train-small-model trains (tests/data/small-model).
#include "engine/asr/AsrManager.h"
#include "engine/models/AsrModels.h"
#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/Decoder.h"
#include "engine/runtime/JointDecision.h"
#include "engine/runtime/Model.h"
#include "support/TempDir.h"
#include "support/WordErrors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvane::AsrManager;
using korvane::AsrModels;
using korvane::ASRResult;

const std::filesystem::path kModelFolder
    = std::filesystem::path(PALLEX_TEST_DATA_DIR) / "small-model" / "parakeet-tdt-0.6b-v3";

// Never used in training: the recipe trains on other variants and speeds.
constexpr const char *kVoice = "en-us+m6";
constexpr int kSpeed = 172;

// The committed model's measured word error rates on these recordings are 4.7% (the
// sentences) and 6.5% (the long recording). A broken link anywhere in the chain gives
// close to 100%.
constexpr double kMaxSentenceWordErrorRate = 0.10;
constexpr double kMaxLongRecordingWordErrorRate = 0.10;

// New combinations of the model's words, none of them in the training corpus
// (tools/train-small-model/held_out.txt holds the same list).
const std::vector<std::string> kSentences = {
    "the report is due on august fifteen",
    "today last name that back room you well",
    "we need a new plan for the project",
    "us list down does call must day a window",
    "there is a problem with the number",
    "december where yet have message something each",
    "please tell the group about the idea",
    "nine was family",
    "my phone is on the table in the office",
    "then then yellow leave",
    "she will write a letter to her friend",
    "there said food also",
    "my friend said the money was new",
    "clear often friday should book thank other this money",
    "how many line do you want",
    "forty during thing top",
};

using pallex::test::wordErrors;
using pallex::test::words;

bool commandExists(const std::string &name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Speaks text (lower-case words only, so it needs no quoting) into a 44.1 kHz mono WAV.
void speak(const std::string &text, const std::filesystem::path &wav)
{
    const auto raw = wav.string() + ".espeak.wav";
    const std::string command = "espeak-ng -v " + std::string(kVoice) + " -s " + std::to_string(kSpeed)
        + " -w '" + raw + "' '" + text + "' && sox '" + raw + "' -r 44100 -c 1 -b 16 '" + wav.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove(raw);
}

std::optional<AsrModels> loadSmallModel(korvane::ComputeUnits units, std::string &problem,
    korvane::ComputePrecision precision = korvane::ComputePrecision::automatic)
{
    AsrModels models;
    models.configuration.computeUnits = units;
    models.configuration.precision = precision;
    auto load = [&](const char *name, std::shared_ptr<korvane::Model> &slot) {
        auto model = korvane::Model::load(kModelFolder / name, models.configuration);
        if (!model) {
            problem = std::string(name) + ": " + model.error().description;
            return false;
        }
        slot = std::move(model).value();
        return true;
    };
    if (!load("Preprocessor.mlmodelc", models.preprocessor) || !load("Encoder.mlmodelc", models.encoder)
        || !load("Decoder.mlmodelc", models.decoder) || !load("JointDecision.mlmodelc", models.joint))
        return std::nullopt;
    std::ifstream in(kModelFolder / "parakeet_vocab.json");
    const auto vocabulary = nlohmann::json::parse(in, nullptr, false);
    if (!vocabulary.is_object()) {
        problem = "parakeet_vocab.json does not parse";
        return std::nullopt;
    }
    for (const auto &[id, piece] : vocabulary.items())
        models.vocabulary[std::stoi(id)] = piece.get<std::string>();
    return models;
}

class SmallModelRecognition : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string problem;
        // What the application loads with (the encoder may compute in int8 or bfloat16),
        // and the float32 path for comparison.
        auto models = loadSmallModel(korvane::ComputeUnits::cpuAndNeuralEngine, problem);
        auto exactModels = models ? loadSmallModel(korvane::ComputeUnits::cpuOnly, problem) : std::nullopt;
        // The int8 and bfloat16 encoders, where the processor has the instructions for them.
        auto reduced = [&](bool native, korvane::ComputePrecision precision) -> std::optional<AsrModels> {
            if (!exactModels || !native)
                return std::nullopt;
            return loadSmallModel(korvane::ComputeUnits::cpuAndNeuralEngine, problem, precision);
        };
        auto int8Models = reduced(korvane::int8ProductsNative(), korvane::ComputePrecision::int8);
        auto bf16Models = reduced(korvane::bf16ProductsNative(), korvane::ComputePrecision::bfloat16);
        if (models && exactModels && (int8Models || !korvane::int8ProductsNative())
            && (bf16Models || !korvane::bf16ProductsNative())) {
            auto managerFor = [](std::optional<AsrModels> &loaded) -> AsrManager * {
                if (!loaded)
                    return nullptr;
                auto *manager = new AsrManager();
                manager->loadModels(std::move(*loaded));
                return manager;
            };
            const auto decoder = std::dynamic_pointer_cast<korvane::Decoder>(models->decoder);
            appDecoderStorage_ = decoder ? decoder->storage() : korvane::PackedMatrix::Storage::float32;
            manager_ = managerFor(models);
            exact_ = managerFor(exactModels);
            int8_ = managerFor(int8Models);
            bf16_ = managerFor(bf16Models);
        } else {
            loadProblem_ = new std::string(problem);
        }
    }
    static void TearDownTestSuite()
    {
        delete manager_;
        manager_ = nullptr;
        delete exact_;
        exact_ = nullptr;
        delete int8_;
        int8_ = nullptr;
        delete bf16_;
        bf16_ = nullptr;
        delete loadProblem_;
        loadProblem_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(commandExists("espeak-ng") && commandExists("sox"))
            << "espeak-ng and sox are needed (scripts/install-deps.sh installs them)";
        ASSERT_EQ(loadProblem_, nullptr) << *loadProblem_;
        ASSERT_TRUE(manager_->isAvailable());
    }

    static ASRResult transcribe(const std::filesystem::path &wav, AsrManager *manager = manager_)
    {
        auto result = manager->transcribe(wav);
        EXPECT_TRUE(static_cast<bool>(result)) << (result ? "" : result.error().description);
        return result ? *result : ASRResult {};
    }

    static void expectTimingsWithin(const ASRResult &result)
    {
        ASSERT_TRUE(result.tokenTimings.has_value());
        double previous = 0;
        for (const auto &timing : *result.tokenTimings) {
            EXPECT_GE(timing.startTime, previous) << timing.token;
            EXPECT_LT(timing.startTime, result.duration + 0.08) << timing.token;
            EXPECT_GT(timing.endTime, timing.startTime) << timing.token;
            previous = timing.startTime;
        }
    }

    static inline AsrManager *manager_ = nullptr;
    static inline korvane::PackedMatrix::Storage appDecoderStorage_ = korvane::PackedMatrix::Storage::float32;
    static inline AsrManager *exact_ = nullptr;
    static inline AsrManager *int8_ = nullptr;
    static inline AsrManager *bf16_ = nullptr;
    static inline std::string *loadProblem_ = nullptr;
    pallex::test::TempDir dir_ { "small-model-e2e" };
};

TEST_F(SmallModelRecognition, HeldOutSentencesAreRecognisedWithLowWordErrorRate)
{
    // The application's precision keeps the prediction network's weights in int8 where
    // the encoder's is int8, so the comparisons below cover them.
    EXPECT_EQ(appDecoderStorage_,
        korvane::int8ProductsNative() ? korvane::PackedMatrix::Storage::int8
                                      : korvane::PackedMatrix::Storage::bfloat16);
    std::size_t errors = 0, total = 0;
    for (std::size_t i = 0; i < kSentences.size(); ++i) {
        const auto wav = dir_ / ("sentence" + std::to_string(i) + ".wav");
        speak(kSentences[i], wav);
        const ASRResult result = transcribe(wav);
        const std::size_t e = wordErrors(kSentences[i], result.text);
        errors += e;
        total += words(kSentences[i]).size();
        if (e)
            std::printf("  ref: %s\n  hyp: %s\n", kSentences[i].c_str(), result.text.c_str());
        EXPECT_LT(result.duration, 15.0);
        EXPECT_GE(result.confidence, 0.1f);
        expectTimingsWithin(result);
        // Neither the int8 nor the bfloat16 encoder, nor the prediction network with int8
        // weights, may change what is recognised.
        const std::string exactText = transcribe(wav, exact_).text;
        EXPECT_EQ(exactText, result.text) << "float32 and the application's precision differ";
        if (int8_) {
            EXPECT_EQ(transcribe(wav, int8_).text, exactText) << "float32 and int8 differ";
        }
        if (bf16_) {
            EXPECT_EQ(transcribe(wav, bf16_).text, exactText) << "float32 and bfloat16 differ";
        }
    }
    const double wer = static_cast<double>(errors) / static_cast<double>(total);
    std::printf("word error rate %.1f%% (%zu of %zu words)\n", 100.0 * wer, errors, total);
    EXPECT_LE(wer, kMaxSentenceWordErrorRate);
}

// The decoder's rules and the float32 arithmetic keep every decision: the joint's answers
// (token, duration class) on each held-out sentence, in the order the decoder asks for
// them, are the ones recorded in tests/data/small-model-decisions.json (written by
// bench/dictation_bench --record-pattern, which replays them over the full-size network).
TEST_F(SmallModelRecognition, Float32DecisionsOnTheHeldOutSentencesAreTheRecordedOnes)
{
    std::ifstream in(std::filesystem::path(PALLEX_TEST_DATA_DIR) / "small-model-decisions.json");
    const auto recorded = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(recorded.is_object() && recorded.contains("sentences"));
    ASSERT_EQ(recorded["voice"], kVoice);
    ASSERT_EQ(recorded["speed"], kSpeed);

    std::string problem;
    auto models = loadSmallModel(korvane::ComputeUnits::cpuOnly, problem);
    ASSERT_TRUE(models) << problem;
    auto joint = std::dynamic_pointer_cast<korvane::JointDecision>(models->joint);
    ASSERT_TRUE(joint);
    std::vector<int> tokens, classes;
    joint->setDecisionScript([&](int &token, int &durationClass) {
        tokens.push_back(token);
        classes.push_back(durationClass);
    });
    AsrManager manager;
    manager.loadModels(std::move(*models));

    std::size_t i = 0;
    for (const auto &sentence : recorded["sentences"]) {
        const std::string text = sentence["text"];
        SCOPED_TRACE(text);
        const auto wav = dir_ / (std::to_string(i++) + "-recorded.wav");
        speak(text, wav);
        tokens.clear();
        classes.clear();
        const ASRResult result = transcribe(wav, &manager);
        EXPECT_EQ(result.text, sentence["recognised"].get<std::string>());
        EXPECT_EQ(tokens, sentence["tokens"].get<std::vector<int>>());
        EXPECT_EQ(classes, sentence["durationClasses"].get<std::vector<int>>());
    }
    EXPECT_EQ(i, kSentences.size());
}

TEST_F(SmallModelRecognition, RecordingLongerThanThirtySecondsGoesThroughTheDiskBackedChunks)
{
    // All the sentences, then the first six again: about 36 s of speech.
    std::string text;
    for (std::size_t i = 0; i < kSentences.size() + 6; ++i)
        text += (text.empty() ? "" : " ") + kSentences[i % kSentences.size()];
    const auto wav = dir_ / "long.wav";
    speak(text, wav);

    const ASRResult result = transcribe(wav);
    // Past 30 s the manager converts the file into a temporary file and reads the
    // overlapping windows from there.
    ASSERT_GT(result.duration, 30.0);
    const std::size_t errors = wordErrors(text, result.text);
    const std::size_t total = words(text).size();
    std::printf("long recording: %.1f s, word error rate %.1f%% (%zu of %zu words)\n  hyp: %s\n",
        result.duration, 100.0 * static_cast<double>(errors) / static_cast<double>(total), errors, total,
        result.text.c_str());
    EXPECT_LE(static_cast<double>(errors), kMaxLongRecordingWordErrorRate * static_cast<double>(total));
    expectTimingsWithin(result);
    ASSERT_FALSE(result.tokenTimings->empty());
    // The last word is spoken near the end, so its timing sits in the last window.
    EXPECT_GT(result.tokenTimings->back().startTime, result.duration - 5.0);
}

} // namespace
