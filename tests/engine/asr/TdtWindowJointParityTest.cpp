// SPDX-License-Identifier: MIT
// The decoder hands our joint a whole window (the encoder side projected once, several
// frames evaluated ahead while the decoder step holds). Decoding that way must give
// exactly what the joint gives one step at a time through its features: the same
// tokens, frames, durations and confidences, in float32, bfloat16 and int8.
#include "engine/asr/TdtDecoderV3.h"

#include "engine/import/TestModelGenerator.h"
#include "engine/runtime/Decoder.h"
#include "engine/runtime/JointDecision.h"
#include "engine/runtime/ModelFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <random>

using namespace korvane;
using pallex::test::TempDir;

namespace {

// Passes every call on to the joint; the decoder sees a joint of unknown type and runs
// it step by step through its features.
class StepByStepJoint final : public Model {
public:
    explicit StepByStepJoint(std::shared_ptr<Model> inner)
        : inner_(std::move(inner))
    {
    }
    const ModelDescription &description() const override { return inner_->description(); }
    Result<FeatureProvider> predict(const FeatureProvider &inputs, const PredictionOptions &options) override
    {
        return inner_->predict(inputs, options);
    }
    Result<void> predictInto(
        const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options) override
    {
        return inner_->predictInto(inputs, outputs, options);
    }

private:
    std::shared_ptr<Model> inner_;
};

class TdtWindowJointParity : public ::testing::TestWithParam<PackedMatrix::Storage> {
protected:
    static void SetUpTestSuite()
    {
        // Full-width prediction network and joint; a one-layer encoder keeps the folder
        // small.
        dir_ = new TempDir("tdt-window-joint");
        TestModelOptions options;
        options.dims.layers = 1;
        ASSERT_TRUE(TestModelGenerator::write(options, dir_->path() / "m").ok());
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(dir_, nullptr);
        auto decoderFile = ModelFile::open(dir_->path() / "m" / "Decoder.mlmodelc" / "coremldata.bin");
        auto jointFile = ModelFile::open(dir_->path() / "m" / "JointDecision.mlmodelc" / "coremldata.bin");
        ASSERT_TRUE(decoderFile.ok() && jointFile.ok());
        auto decoder = Decoder::load(*decoderFile, GetParam());
        auto joint = JointDecision::load(*jointFile, GetParam());
        ASSERT_TRUE(decoder.ok() && joint.ok());
        decoder_ = *decoder;
        joint_ = *joint;
    }

    // Random encoder output [1, 1024, frames] (or [1, frames, 1024]) that changes slowly
    // as an encoder's does: a direction held for a few frames, plus a little noise.
    static MultiArray encoderOutput(int frames, bool timeMajor, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        MultiArray out = MultiArray::allocate(
            timeMajor ? std::vector<int64_t> { 1, frames, 1024 } : std::vector<int64_t> { 1, 1024, frames },
            ElementType::float32, true);
        float *data = out.data<float>();
        std::vector<float> direction(1024);
        for (int t = 0; t < frames; ++t) {
            if (t % 6 == 0)
                for (auto &d : direction)
                    d = normal(rng);
            for (int k = 0; k < 1024; ++k)
                data[timeMajor ? t * 1024 + k : k * frames + t] = direction[k] + 0.2f * normal(rng);
        }
        return out;
    }

    TdtHypothesis decode(Model &joint, const MultiArray &encoder, int frames, int audioFrames, bool last,
        int adjustment, std::optional<int> timeJump)
    {
        // Random weights give almost only blanks on random frames; every third answer
        // becomes a token, with the duration classes in turn, so that emissions move
        // the decoder step and every duration occurs. The answers are changed by their
        // order alone, the same for both ways of asking.
        int answer = 0;
        joint_->setDecisionScript([&answer](int &token, int &durationClass) {
            if (answer % 3 == 2) {
                token = (answer * 37) % 8192;
                durationClass = (answer / 3) % 5;
            }
            ++answer;
        });
        TdtDecoderV3 tdt;
        auto state = TdtDecoderState::make(2, 640);
        EXPECT_TRUE(state.ok());
        state->timeJump = timeJump;
        auto hypothesis
            = tdt.decode(encoder, frames, audioFrames, *decoder_, joint, *state, adjustment, last, 100);
        EXPECT_TRUE(hypothesis.ok()) << (hypothesis ? "" : hypothesis.error().description);
        return hypothesis ? *hypothesis : TdtHypothesis {};
    }

    static TempDir *dir_;
    std::shared_ptr<Decoder> decoder_;
    std::shared_ptr<JointDecision> joint_;
};

TempDir *TdtWindowJointParity::dir_ = nullptr;

TEST_P(TdtWindowJointParity, AWindowAtATimeDecidesAsStepByStep)
{
    struct Case {
        const char *what;
        int frames, audioFrames;
        bool timeMajor, last;
        int adjustment;
        std::optional<int> timeJump;
    };
    const Case cases[] = {
        { "a whole last window", 188, 188, false, true, 0, std::nullopt },
        { "padding after the audio, frames along axis 1", 188, 63, true, true, 0, std::nullopt },
        { "a middle window starting after the overlap", 188, 188, false, false, 0, 0 },
        { "a short last window with a context adjustment", 40, 37, false, true, 3, std::nullopt },
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const MultiArray encoder = encoderOutput(c.frames, c.timeMajor, seed++);
        StepByStepJoint stepByStep(joint_);
        const TdtHypothesis expected
            = decode(stepByStep, encoder, c.frames, c.audioFrames, c.last, c.adjustment, c.timeJump);
        const TdtHypothesis actual
            = decode(*joint_, encoder, c.frames, c.audioFrames, c.last, c.adjustment, c.timeJump);
        ASSERT_GT(expected.ySequence.size(), 3u);
        EXPECT_EQ(actual.ySequence, expected.ySequence);
        EXPECT_EQ(actual.timestamps, expected.timestamps);
        EXPECT_EQ(actual.tokenDurations, expected.tokenDurations);
        EXPECT_EQ(actual.tokenConfidences, expected.tokenConfidences);
        EXPECT_EQ(actual.score, expected.score);
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, TdtWindowJointParity,
    ::testing::Values(
        PackedMatrix::Storage::float32, PackedMatrix::Storage::bfloat16, PackedMatrix::Storage::int8),
    [](const auto &info) {
        switch (info.param) {
        case PackedMatrix::Storage::float32:
            return "float32";
        case PackedMatrix::Storage::bfloat16:
            return "bfloat16";
        default:
            return "int8";
        }
    });

} // namespace
