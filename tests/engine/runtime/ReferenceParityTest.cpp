// SPDX-License-Identifier: MIT
// Our networks against the PyTorch reference's dumps of a reduced-width checkpoint
// (tests/data/reference: small.nemo, speech.wav and ref/*.npy), imported through the
// same importer users run.
#include "engine/import/ModelImporter.h"
#include "engine/runtime/JointDecision.h"
#include "engine/runtime/NpyFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace korvane;
using pallex::test::TempDir;

namespace {

// PALLEX_TEST_DATA_DIR comes from the build as a preprocessor definition.
const std::filesystem::path kReference = std::filesystem::path(PALLEX_TEST_DATA_DIR) / "reference";

// On a read failure this records a test failure and returns an empty vector. The shape is filled
// in only when a pointer is given.
std::vector<float> loadNpy(const std::filesystem::path &path, std::vector<int64_t> *shape = nullptr)
{
    auto array = NpyFile::read(path);
    EXPECT_TRUE(array.ok()) << (array.ok() ? "" : array.error().description);
    if (!array.ok())
        return {};
    if (shape)
        *shape = array->shape;
    return array->floats();
}

// Only the overlapping prefix is compared; callers check that the shapes match before this.
double maxAbsDifference(const std::vector<float> &a, const std::vector<float> &b)
{
    double worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
    return worst;
}

double maxAbs(const std::vector<float> &a)
{
    double worst = 0;
    for (float v : a)
        worst = std::max(worst, static_cast<double>(std::fabs(v)));
    return worst;
}

class ReferenceParity : public testing::Test {
protected:
    void SetUp() override
    {
        // Without the checkpoint there is nothing to compare, so each test is skipped.
        if (!std::filesystem::exists(kReference / "small.nemo"))
            GTEST_SKIP() << "no reference fixtures in " << kReference;
        // Every test imports into its own temporary folder through the same importer users run.
        auto imported = ModelImporter::importCheckpoint(kReference / "small.nemo", dir_.path());
        ASSERT_TRUE(imported.ok()) << imported.error().description;
        models_ = imported->modelFolder;
    }

    TempDir dir_;
    std::filesystem::path models_;
};

} // namespace

TEST_F(ReferenceParity, DumpedFeaturesAndEncoderOutputMatchTheReference)
{
    const auto out = dir_ / "dump";
    // Runs the command-line tool. The paths are single-quoted for the shell, its output is
    // discarded, and only a zero exit status counts as success.
    const std::string command = std::string(KORVANE_CLI) + " dump --models '" + models_.string() + "' --wav '"
        + (kReference / "speech.wav").string() + "' --out '" + out.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::vector<int64_t> ourShape, refShape;
    const auto features = loadNpy(out / "features.npy", &ourShape);
    const auto refFeatures = loadNpy(kReference / "ref" / "features.npy", &refShape);
    ASSERT_EQ(ourShape, refShape);
    // Features are compared with an absolute bound of 1e-3.
    EXPECT_LE(maxAbsDifference(features, refFeatures), 1e-3);

    const auto encoded = loadNpy(out / "encoded.npy", &ourShape);
    const auto refEncoded = loadNpy(kReference / "ref" / "encoded.npy", &refShape);
    ASSERT_EQ(ourShape, refShape);
    // float32 throughout: the encoder differs from the reference by about 5e-6 of its
    // largest value (1.5e-5 of 3.0), by summation order alone; a real mistake in a layer
    // shows far above this bound.
    EXPECT_LE(maxAbsDifference(encoded, refEncoded), 3e-5 * maxAbs(refEncoded));
}

TEST_F(ReferenceParity, FirstJointRowMatchesTheReference)
{
    ModelConfiguration cpuOnly;
    cpuOnly.computeUnits = ComputeUnits::cpuOnly;
    auto decoder = Model::load(models_ / "Decoder.mlmodelc", cpuOnly);
    ASSERT_TRUE(decoder.ok()) << decoder.error().description;
    auto loadedJoint = Model::load(models_ / "JointDecision.mlmodelc", cpuOnly);
    ASSERT_TRUE(loadedJoint.ok()) << loadedJoint.error().description;
    auto joint = std::dynamic_pointer_cast<JointDecision>(*loadedJoint);
    ASSERT_TRUE(joint);

    // The start symbol (the blank) with a zero state, then frame 0 of the reference's
    // encoder output, a [1, D, 1] view of its [D, T] array.
    const auto &stateShape = (*decoder)->description().inputs[2].shape; // [L, 1, H]
    // The decoder's third input gives the state shape, so h and c match whatever depth and width
    // the import produced.
    auto h = MultiArray::allocate(stateShape, ElementType::float32);
    auto c = MultiArray::allocate(stateShape, ElementType::float32);
    auto targets = MultiArray::allocate({ 1, 1 }, ElementType::int32);
    // The blank id is numClasses, one past the last token id.
    targets.data<int32_t>()[0] = joint->config().numClasses;
    auto prediction = (*decoder)->predict({ { "targets", targets }, { "h_in", h }, { "c_in", c } });
    ASSERT_TRUE(prediction.ok()) << prediction.error().description;

    std::vector<int64_t> encodedShape;
    auto encoded = loadNpy(kReference / "ref" / "encoded.npy", &encodedShape);
    ASSERT_EQ(encodedShape.size(), 2u);
    const int64_t D = encodedShape[0], T = encodedShape[1];
    // With strides {D * T, T, 1}, element d of the view reads encoded[d * T], which is column 0,
    // the first frame.
    auto frame = MultiArray::view(encoded.data(), { 1, D, 1 }, ElementType::float32, { D * T, T, 1 });
    auto decision
        = joint->predict({ { "encoder_step", frame }, { "decoder_step", *prediction->find("decoder") } });
    ASSERT_TRUE(decision.ok()) << decision.error().description;

    const auto expected = loadNpy(kReference / "ref" / "joint_first.npy");
    ASSERT_EQ(joint->lastLogits().size(), expected.size());
    // The bound is relative to the largest logit, but never below an absolute 1e-4.
    EXPECT_LE(maxAbsDifference(joint->lastLogits(), expected), 1e-4 * std::max(1.0, maxAbs(expected)));

    const int V = joint->config().numClasses;
    // The first V + 1 logits are the tokens including the blank, and the rest are durations. The
    // expected token is the argmax of the first part, and its probability is the softmax 1 / sum
    // of exp(x_k - x_best). For logits 2 and 0, the sum is 1 + e^-2 ≈ 1.135 and the probability is
    // ≈ 0.881.
    const auto best = std::max_element(expected.begin(), expected.begin() + V + 1) - expected.begin();
    double sum = 0;
    for (int k = 0; k <= V; ++k)
        sum += std::exp(static_cast<double>(expected[k]) - expected[best]);
    EXPECT_EQ(decision->find("token_id")->get(0), best);
    EXPECT_NEAR(decision->find("token_prob")->get(0), 1.0 / sum, 1e-5);
    // The expected duration is the index of the largest logit after the token part.
    EXPECT_EQ(decision->find("duration")->get(0),
        std::max_element(expected.begin() + V + 1, expected.end()) - (expected.begin() + V + 1));
}
