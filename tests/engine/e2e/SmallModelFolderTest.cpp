// SPDX-License-Identifier: MIT
// The committed small model (tests/data/small-model) must offer exactly the interface of
// the real Parakeet TDT v3 folder, since the end-to-end tests stand in for the real model
// with it.
#include "engine/runtime/Decoder.h"
#include "engine/runtime/JointDecision.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/MultiArray.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using korvane::ElementType;
using korvane::FeatureDescription;

const std::filesystem::path kModelFolder
    = std::filesystem::path(PALLEX_TEST_DATA_DIR) / "small-model" / "parakeet-tdt-0.6b-v3";

// A failed load records a non-fatal failure with the error description and returns nullptr, so
// callers stop with ASSERT_NE.
std::shared_ptr<korvane::Model> load(const char *name)
{
    auto model = korvane::Model::load(kModelFolder / name);
    EXPECT_TRUE(static_cast<bool>(model)) << name << ": " << (model ? "" : model.error().description);
    return model ? *model : nullptr;
}

// Features are compared by position, so both the count and the order of names must match those of
// the real folder.
void expectFeatures(const std::vector<FeatureDescription> &actual,
    const std::vector<FeatureDescription> &expected, const std::string &what)
{
    // The ASSERT returns only from this helper, and the caller's loop goes on to the next check.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name) << what;
        EXPECT_EQ(actual[i].shape, expected[i].shape) << what << " " << expected[i].name;
        EXPECT_EQ(actual[i].type, expected[i].type) << what << " " << expected[i].name;
    }
}

TEST(SmallModelFolder, NetworksHaveTheRealModelsFeatures)
{
    constexpr auto f32 = ElementType::float32;
    constexpr auto i32 = ElementType::int32;
    struct Case {
        const char *folder;
        const char *kind;
        std::vector<FeatureDescription> inputs, outputs;
    };
    const std::vector<Case> cases = {
        { "Preprocessor.mlmodelc", "preprocessor",
            { { "audio_signal", { 1, -1 }, f32 }, { "audio_length", { 1 }, i32 } },
            { { "mel", { 1, 128, -1 }, f32 }, { "mel_length", { 1 }, i32 } } },
        { "Encoder.mlmodelc", "encoder", { { "mel", { 1, 128, -1 }, f32 }, { "mel_length", { 1 }, i32 } },
            { { "encoder", { 1, 1024, -1 }, f32 }, { "encoder_length", { 1 }, i32 } } },
        { "Decoder.mlmodelc", "decoder",
            { { "targets", { 1, 1 }, i32 }, { "target_length", { 1 }, i32 }, { "h_in", { 2, 1, 640 }, f32 },
                { "c_in", { 2, 1, 640 }, f32 } },
            { { "decoder", { 1, 640, 1 }, f32 }, { "h_out", { 2, 1, 640 }, f32 },
                { "c_out", { 2, 1, 640 }, f32 } } },
        { "JointDecision.mlmodelc", "joint",
            { { "encoder_step", { 1, 1024, 1 }, f32 }, { "decoder_step", { 1, 640, 1 }, f32 } },
            { { "token_id", { 1 }, i32 }, { "token_prob", { 1 }, f32 }, { "duration", { 1 }, i32 } } },
    };
    for (const auto &c : cases) {
        auto model = load(c.folder);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->description().kind, c.kind);
        expectFeatures(model->description().inputs, c.inputs, std::string(c.folder) + " inputs");
        expectFeatures(model->description().outputs, c.outputs, std::string(c.folder) + " outputs");
    }

    // dynamic_pointer_cast gives nullptr unless the loaded model is a korvane::Decoder, so this
    // assertion also checks the concrete type.
    auto decoder = std::dynamic_pointer_cast<korvane::Decoder>(load("Decoder.mlmodelc"));
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->config().vocabSize, 8192);
    EXPECT_EQ(decoder->config().hiddenSize, 640);
    EXPECT_EQ(decoder->config().layers, 2);
    auto joint = std::dynamic_pointer_cast<korvane::JointDecision>(load("JointDecision.mlmodelc"));
    ASSERT_NE(joint, nullptr);
    EXPECT_EQ(joint->config().numClasses, 8192);
    EXPECT_EQ(joint->config().encoderHidden, 1024);
    EXPECT_EQ(joint->config().predHidden, 640);
    EXPECT_EQ(joint->config().durations, (std::vector<int> { 0, 1, 2, 3, 4 }));
}

TEST(SmallModelFolder, VocabularyMapsEveryIdBelowTheBlankToAPiece)
{
    // Parsing with exceptions turned off gives a discarded value on bad JSON, which then fails
    // is_object().
    std::ifstream in(kModelFolder / "parakeet_vocab.json");
    const auto vocabulary = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(vocabulary.is_object());
    EXPECT_EQ(vocabulary.size(), 8192u);
    int wordStarts = 0;
    // Ids are keys written as decimal strings, from "0" to "8191".
    for (int id = 0; id < 8192; ++id) {
        const auto piece = vocabulary.find(std::to_string(id));
        ASSERT_NE(piece, vocabulary.end()) << id;
        ASSERT_TRUE(piece->is_string()) << id;
        EXPECT_FALSE(piece->get<std::string>().empty()) << id;
        // Counts the pieces that begin with the word-start byte sequence shown. More than 20 of
        // them are required below.
        wordStarts += piece->get<std::string>().rfind("\xE2\x96\x81", 0) == 0 ? 1 : 0;
    }
    EXPECT_FALSE(vocabulary.contains("8192")); // the blank has no piece
    EXPECT_GT(wordStarts, 20);
}

// The joint only ever answers with a trained piece or the blank, and with duration class 0
// (the model was trained as a plain transducer), whatever its inputs.
TEST(SmallModelFolder, JointAnswersWithTrainedPiecesAndDurationClassZero)
{
    auto joint = load("JointDecision.mlmodelc");
    ASSERT_NE(joint, nullptr);
    std::ifstream in(kModelFolder / "parakeet_vocab.json");
    const auto vocabulary = nlohmann::json::parse(in, nullptr, false);

    auto encoderStep = korvane::MultiArray::allocate({ 1, 1024, 1 }, ElementType::float32);
    auto decoderStep = korvane::MultiArray::allocate({ 1, 640, 1 }, ElementType::float32);
    ASSERT_FALSE(encoderStep.empty() || decoderStep.empty());
    uint32_t seed = 12345;
    // A fixed-seed linear congruential generator keeps the inputs the same on each run. seed >> 8
    // keeps 24 bits, and dividing by 2^24 gives [0, 1), so ×4 − 2 gives values in [−2, 2).
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 4.0f - 2.0f;
    };
    for (int trial = 0; trial < 20; ++trial) {
        for (int64_t i = 0; i < 1024; ++i)
            encoderStep.data<float>()[i] = next();
        for (int64_t i = 0; i < 640; ++i)
            decoderStep.data<float>()[i] = trial % 2 ? next() * 0.5f : 0.0f;
        korvane::FeatureProvider inputs;
        inputs.set("encoder_step", encoderStep);
        inputs.set("decoder_step", decoderStep);
        auto outputs = joint->predict(inputs);
        ASSERT_TRUE(static_cast<bool>(outputs)) << outputs.error().description;
        // The first element of each output is read. token_id 8192 is the blank, and any other
        // token must not map to an "<unused_" piece.
        const int token = outputs->find("token_id")->data<int32_t>()[0];
        const int duration = outputs->find("duration")->data<int32_t>()[0];
        EXPECT_EQ(duration, 0);
        if (token != 8192) {
            const std::string piece = vocabulary.value(std::to_string(token), std::string());
            EXPECT_EQ(piece.rfind("<unused_", 0), std::string::npos) << token;
        }
    }
}

} // namespace
