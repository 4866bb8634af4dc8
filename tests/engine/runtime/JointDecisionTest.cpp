// SPDX-License-Identifier: MIT
#include "engine/runtime/JointDecision.h"

#include "NetworkFixtures.h"
#include "engine/runtime/ModelError.h"
#include "engine/runtime/ModelFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace korvane;
using korvane::test::NetworkFixture;
using pallex::test::TempDir;

namespace {

// Sizes used by both the fixture config and the reference: V is num_classes, E is
// num_extra_outputs (it equals the three durations, which the last test shows must agree), J is
// joint_hidden, D is encoder_hidden and H is pred_hidden.
constexpr int V = 6, E = 3, J = 4, D = 5, H = 3;

// Builds a joint network with random weights, where outName lets the output layer take either
// naming the loader accepts and classes lets the token count grow beyond V.
NetworkFixture jointFixture(const std::string &outName = "joint.joint_net.2", int classes = V)
{
    NetworkFixture f("joint");
    f.config = { { "num_classes", classes }, { "num_extra_outputs", E }, { "durations", { 0, 1, 2 } },
        { "jointnet",
            { { "joint_hidden", J }, { "encoder_hidden", D }, { "pred_hidden", H }, { "dropout", 0.2 } } } };
    f.random("joint.enc.weight", { J, D });
    f.random("joint.enc.bias", { J });
    f.random("joint.pred.weight", { J, H });
    f.random("joint.pred.bias", { J });
    // The output layer has classes + 1 + E rows: first the classes + 1 token logits, then the E
    // duration logits. With the defaults that is 6 + 1 + 3 = 10 rows of J = 4 weights.
    f.random(outName + ".weight", { classes + 1 + E, J }, 2.0f);
    f.random(outName + ".bias", { classes + 1 + E });
    return f;
}

// The reference result: the token index, its softmax probability and the duration index.
struct Decision {
    int token;
    double prob;
    int duration;
};

// relu(enc + pred) through the output layer, then the argmaxes, in double precision.
Decision reference(const NetworkFixture &f, const std::vector<float> &enc, const std::vector<float> &dec,
    const std::string &outName = "joint.joint_net.2")
{
    // Looks up a fixture tensor by name; at() throws rather than reading past a misspelt name.
    auto t = [&](const std::string &n) -> const std::vector<float> & { return f.tensors.at(n).values; };
    std::vector<double> z(J);
    for (int j = 0; j < J; ++j) {
        double s = t("joint.enc.bias")[j] + t("joint.pred.bias")[j];
        for (int k = 0; k < D; ++k)
            s += t("joint.enc.weight")[j * D + k] * enc[k];
        for (int k = 0; k < H; ++k)
            s += t("joint.pred.weight")[j * H + k] * dec[k];
        // ReLU of the summed encoder and predictor projections, as in the engine's joint.
        z[j] = std::max(0.0, s);
    }
    std::vector<double> y(V + 1 + E);
    for (int r = 0; r < V + 1 + E; ++r) {
        y[r] = t(outName + ".bias")[r];
        for (int j = 0; j < J; ++j)
            y[r] += t(outName + ".weight")[r * J + j] * z[j];
    }
    // The token argmax covers only the first V + 1 logits, and on a tie max_element keeps the
    // first.
    const int token = static_cast<int>(std::max_element(y.begin(), y.begin() + V + 1) - y.begin());
    double sum = 0;
    // Softmax at the argmax as 1 / sum of exp(y_k - y_token), so every term is at most 1 and
    // nothing overflows. If all seven token logits were equal, sum would be 7 and prob 1/7.
    for (int k = 0; k <= V; ++k)
        sum += std::exp(y[k] - y[token]);
    // Measured from y.begin() + V + 1, so this is an index among the E duration logits, 0 to E -
    // 1.
    const int duration = static_cast<int>(std::max_element(y.begin() + V + 1, y.end()) - (y.begin() + V + 1));
    return { token, 1.0 / sum, duration };
}

// EXPECT rather than ASSERT because the helper returns a value; on failure it returns nullptr, and
// each caller then stops with ASSERT_TRUE(model).
std::shared_ptr<Model> load(const TempDir &dir, NetworkFixture &f)
{
    EXPECT_TRUE(f.write(dir / "JointDecision.mlmodelc").ok());
    auto loaded = Model::load(dir / "JointDecision.mlmodelc", korvane::test::exactConfiguration());
    EXPECT_TRUE(loaded.ok()) << loaded.error().description;
    return loaded.ok() ? *loaded : nullptr;
}

} // namespace

TEST(JointDecision, ReadsStridedFramesOfTheEncoderOutputAndMatchesTheReference)
{
    TempDir dir;
    auto fixture = jointFixture();
    auto model = load(dir, fixture);
    ASSERT_TRUE(model);

    // Encoder output [1, D, T] with T = 7 frames; each step is a [1, D, 1] view of
    // one frame (strides [D*T, T, 1]).
    constexpr int T = 7;
    // A fixed seed keeps the encoder values, and so the decisions, the same on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-2, 2);
    // Row-major [1, D, T], so the value for channel k at frame t sits at k * T + t, which is how
    // enc is read back below.
    auto encoder = MultiArray::allocate({ 1, D, T }, ElementType::float32);
    for (int i = 0; i < D * T; ++i)
        encoder.data<float>()[i] = dist(rng);
    auto decoderStep = MultiArray::allocate({ 1, H, 1 }, ElementType::float32);

    // Because backings are supplied, the outputs must be written into these arrays; the pointer
    // check in the loop holds the engine to that.
    PredictionOptions options; // [1, 1, 1] backings, as the decoding loop passes them
    options.outputBackings = { { "token_id", MultiArray::allocate({ 1, 1, 1 }, ElementType::int32) },
        { "token_prob", MultiArray::allocate({ 1, 1, 1 }, ElementType::float32) },
        { "duration", MultiArray::allocate({ 1, 1, 1 }, ElementType::int32) } };

    // A walk that changes the frame, then the decoder step, then both, then repeats a
    // pair: each projection is cached only while its input is unchanged.
    const std::pair<int, int> walk[]
        = { { 0, 0 }, { 1, 0 }, { 2, 0 }, { 2, 1 }, { 3, 2 }, { 3, 2 }, { 0, 0 }, { 6, 1 } };
    // A bitmask of the reference tokens seen; the V + 1 = 7 token indices fit in an int.
    int tokensSeen = 0;
    for (auto [frame, decoderSeed] : walk) {
        std::vector<float> dec(H);
        for (int k = 0; k < H; ++k)
            dec[k] = std::sin(1.0f + decoderSeed * 3 + k);
        std::copy(dec.begin(), dec.end(), decoderStep.data<float>());
        std::vector<float> enc(D);
        for (int k = 0; k < D; ++k)
            enc[k] = encoder.data<float>()[k * T + frame];
        // The view starts at the frame's column, and stride T steps through the channels, so
        // element k is at offset k * T, the same values copied into enc.
        auto step = MultiArray::view(
            encoder.data<float>() + frame, { 1, D, 1 }, ElementType::float32, { D * T, T, 1 });

        auto out = model->predict({ { "encoder_step", step }, { "decoder_step", decoderStep } }, options);
        ASSERT_TRUE(out.ok()) << out.error().description;
        const auto expected = reference(fixture, enc, dec);
        SCOPED_TRACE(testing::Message() << "frame " << frame << " decoder " << decoderSeed);
        EXPECT_EQ(out->find("token_id")->get(0), expected.token);
        EXPECT_NEAR(out->find("token_prob")->get(0), expected.prob, 1e-5);
        EXPECT_EQ(out->find("duration")->get(0), expected.duration);
        // Checks that the result lives in the caller's backing and not in a fresh buffer.
        EXPECT_EQ(out->find("token_id")->data(), options.outputBackings["token_id"].data());
        // After the walk, x & (x - 1) clears the lowest set bit, so a nonzero result means at
        // least two distinct tokens were chosen.
        tokensSeen |= 1 << expected.token;
    }
    // The walk is only a test of the caching if the decisions vary.
    EXPECT_NE(tokensSeen & (tokensSeen - 1), 0);
}

// With reduced-precision weights the token's probability is summed in float32 with a
// polynomial exp: it stays the softmax of the joint's own logits.
TEST(JointDecision, ReducedPrecisionProbabilityIsTheSoftmaxOfItsLogits)
{
    constexpr int kClasses = 40; // 41 token logits: whole vectors of 16 and a rest
    TempDir dir;
    auto fixture = jointFixture("joint.joint_net.2", kClasses);
    ASSERT_TRUE(fixture.write(dir / "JointDecision.mlmodelc").ok());
    // Reopens the model file for each storage so each JointDecision is loaded afresh with its own
    // packed weights.
    for (auto storage : { PackedMatrix::Storage::bfloat16, PackedMatrix::Storage::int8 }) {
        // Loading JointDecision straight from coremldata.bin, without Model, is what lets the test
        // pick the weight storage.
        auto file = ModelFile::open(dir / "JointDecision.mlmodelc" / "coremldata.bin");
        ASSERT_TRUE(file.ok());
        auto joint = JointDecision::load(*file, storage);
        ASSERT_TRUE(joint.ok());
        for (int seed = 0; seed < 4; ++seed) {
            auto enc = MultiArray::allocate({ 1, D, 1 }, ElementType::float32);
            auto dec = MultiArray::allocate({ 1, H, 1 }, ElementType::float32);
            for (int k = 0; k < D; ++k)
                enc.data<float>()[k] = 2.0f * std::sin(1.0f + static_cast<float>(seed * 7 + k));
            for (int k = 0; k < H; ++k)
                dec.data<float>()[k] = std::cos(static_cast<float>(seed + k));
            auto out = (*joint)->predict({ { "encoder_step", enc }, { "decoder_step", dec } });
            ASSERT_TRUE(out.ok());
            // The reference sum uses the joint's own reduced-precision logits, so only the float32
            // summation and exp are under test, not the quantisation.
            const auto &y = (*joint)->lastLogits();
            const auto token = static_cast<int>(out->find("token_id")->get(0));
            double sum = 0.0;
            for (int k = 0; k <= kClasses; ++k)
                sum += std::exp(static_cast<double>(y[k]) - y[token]);
            // A tolerance of 1e-6 / sum is 1e-6 times the expected probability, a relative bound
            // that stays tight when the probability is small.
            EXPECT_NEAR(out->find("token_prob")->get(0), 1.0 / sum, 1e-6 / sum) << "seed " << seed;
        }
    }
}

TEST(JointDecision, AcceptsTheOutputLayerNamedWithoutDropout)
{
    TempDir dir;
    // The output layer is named joint_net.1 here instead of joint_net.2, and loading must still
    // find it.
    auto fixture = jointFixture("joint.joint_net.1");
    auto model = load(dir, fixture);
    ASSERT_TRUE(model);
    std::vector<float> enc { 0.1f, -0.2f, 0.3f, 0.4f, -0.5f }, dec { 1, -1, 0.5f };
    auto e = MultiArray::allocate({ 1, D, 1 }, ElementType::float32);
    auto d = MultiArray::allocate({ 1, H, 1 }, ElementType::float32);
    std::copy(enc.begin(), enc.end(), e.data<float>());
    std::copy(dec.begin(), dec.end(), d.data<float>());
    auto out = model->predict({ { "encoder_step", e }, { "decoder_step", d } });
    ASSERT_TRUE(out.ok());
    const auto expected = reference(fixture, enc, dec, "joint.joint_net.1");
    EXPECT_EQ(out->find("token_id")->get(0), expected.token);
    // Without backings the token output has shape [1], unlike the [1, 1, 1] backings the decoding
    // loop passes.
    EXPECT_EQ(out->find("token_id")->shape(), (std::vector<int64_t> { 1 }));
}

TEST(JointDecision, RejectsInconsistentConfigurationsAndInputs)
{
    TempDir dir;
    auto mismatch = jointFixture();
    // Five extra outputs against three durations must refuse the load, and the message must quote
    // the durations count.
    mismatch.config["num_extra_outputs"] = 5;
    ASSERT_TRUE(mismatch.write(dir / "A").ok());
    auto refused = Model::load(dir / "A");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(ModelError::domain, ModelError::invalidConfiguration));
    EXPECT_NE(refused.error().description.find("there are 3 durations"), std::string::npos);

    auto noDurations = jointFixture();
    // With no durations list the load must also fail; only the failure is checked.
    noDurations.config.erase("durations");
    ASSERT_TRUE(noDurations.write(dir / "B").ok());
    EXPECT_FALSE(Model::load(dir / "B").ok());

    auto fixture = jointFixture();
    auto model = load(dir, fixture);
    ASSERT_TRUE(model);
    // An encoder step one channel wider (6 instead of D = 5) must be refused, and the message must
    // name both shapes and the element type.
    auto wide = MultiArray::allocate({ 1, D + 1, 1 }, ElementType::float32);
    auto d = MultiArray::allocate({ 1, H, 1 }, ElementType::float32);
    auto out = model->predict({ { "encoder_step", wide }, { "decoder_step", d } });
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is(ModelError::domain, ModelError::invalidInput));
    EXPECT_NE(out.error().description.find("\"encoder_step\" is [1, 6, 1] float32, expected [1, 5, 1]"),
        std::string::npos);
}
