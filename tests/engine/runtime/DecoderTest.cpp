// SPDX-License-Identifier: MIT
#include "engine/runtime/Decoder.h"

#include "NetworkFixtures.h"
#include "engine/runtime/AlignedArrays.h"
#include "engine/runtime/ModelError.h"
#include "engine/runtime/ModelFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvane;
using korvane::test::NetworkFixture;
using pallex::test::TempDir;

namespace {

// The vocabulary has V tokens plus the blank, whose id is V. H is the hidden size and L the number
// of stacked LSTM layers.
constexpr int V = 5, H = 3, L = 2;

// Builds a decoder network with random weights. The embedding has vocab + 1 rows, and each layer
// gets input and recurrent weights plus two biases, with 4H rows for the four gates.
NetworkFixture decoderFixture(int vocab = V)
{
    NetworkFixture f("decoder");
    f.config = { { "vocab_size", vocab }, { "blank_as_pad", true },
        { "prednet", { { "pred_hidden", H }, { "pred_rnn_layers", L } } } };
    auto &embed = f.random("decoder.prediction.embed.weight", { vocab + 1, H });
    // The last embedding row belongs to the blank. Zeroing it makes the blank feed a zero vector,
    // matching "blank_as_pad".
    std::fill(embed.begin() + vocab * H, embed.end(), 0.0f); // the blank's padding row
    for (int l = 0; l < L; ++l) {
        const std::string s = "_l" + std::to_string(l);
        f.random("decoder.prediction.dec_rnn.lstm.weight_ih" + s, { 4 * H, H });
        f.random("decoder.prediction.dec_rnn.lstm.weight_hh" + s, { 4 * H, H });
        f.random("decoder.prediction.dec_rnn.lstm.bias_ih" + s, { 4 * H });
        f.random("decoder.prediction.dec_rnn.lstm.bias_hh" + s, { 4 * H });
    }
    return f;
}

// PyTorch's LSTM cell, gate rows i, f, g, o, in double precision.
struct Reference {
    // `f` is held by reference, so the fixture must outlive the Reference.
    const NetworkFixture &f;
    // Hidden and cell state start at zero for every layer, as freshly allocated state arrays do.
    std::vector<std::vector<double>> h = std::vector<std::vector<double>>(L, std::vector<double>(H, 0.0));
    std::vector<std::vector<double>> c = h;

    // Takes the token's embedding row and runs it through each layer. The gate sums are both
    // biases plus W_ih·x plus W_hh·h, and the last layer's new hidden state is returned.
    std::vector<double> step(int token)
    {
        const auto &embed = f.tensors.at("decoder.prediction.embed.weight").values;
        std::vector<double> x(embed.begin() + token * H, embed.begin() + (token + 1) * H);
        auto w = [&](const std::string &name, int l) -> const std::vector<float> & {
            return f.tensors.at("decoder.prediction.dec_rnn.lstm." + name + "_l" + std::to_string(l)).values;
        };
        for (int l = 0; l < L; ++l) {
            std::vector<double> z(4 * H);
            for (int r = 0; r < 4 * H; ++r) {
                z[r] = w("bias_ih", l)[r] + w("bias_hh", l)[r];
                for (int k = 0; k < H; ++k)
                    z[r] += w("weight_ih", l)[r * H + k] * x[k] + w("weight_hh", l)[r * H + k] * h[l][k];
            }
            auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
            for (int j = 0; j < H; ++j) {
                // Rows 0..H-1 are the input gate, H..2H-1 the forget gate, 2H..3H-1 the candidate
                // and 3H..4H-1 the output gate. The cell updates before the hidden state, which
                // reads the new cell value.
                c[l][j] = sig(z[H + j]) * c[l][j] + sig(z[j]) * std::tanh(z[2 * H + j]);
                h[l][j] = sig(z[3 * H + j]) * std::tanh(c[l][j]);
            }
            // Each layer's new hidden state is the next layer's input.
            x = h[l];
        }
        return x;
    }
};

// Packs one decoding step: the token as a [1, 1] int32 "targets", a length of 1, and the current
// hidden and cell state.
FeatureProvider stepInputs(int token, const MultiArray &h, const MultiArray &c)
{
    auto targets = MultiArray::allocate({ 1, 1 }, ElementType::int32);
    targets.data<int32_t>()[0] = token;
    auto length = MultiArray::allocate({ 1 }, ElementType::int32);
    length.data<int32_t>()[0] = 1;
    return FeatureProvider { { "targets", targets }, { "target_length", length }, { "h_in", h },
        { "c_in", c } };
}

// Returns nullptr when loading fails, so the caller's `ASSERT_TRUE(model)` stops the test instead
// of dereferencing a missing model.
std::shared_ptr<Model> loadFixture(
    const TempDir &dir, NetworkFixture &f, ElementType storage = ElementType::float32)
{
    EXPECT_TRUE(f.write(dir / "Decoder.mlmodelc", storage).ok());
    auto loaded = Model::load(dir / "Decoder.mlmodelc", korvane::test::exactConfiguration());
    EXPECT_TRUE(loaded.ok()) << loaded.error().description;
    return loaded.ok() ? *loaded : nullptr;
}

} // namespace

TEST(Decoder, UpdatesItsStateInPlaceThroughStridedBackings)
{
    TempDir dir;
    auto fixture = decoderFixture();
    auto model = loadFixture(dir, fixture);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->inputNames(), (std::vector<std::string> { "targets", "target_length", "h_in", "c_in" }));
    // The second output, a state output, has the same [L, 1, H] shape as the state inputs.
    EXPECT_EQ(model->description().outputs[1].shape, (std::vector<int64_t> { L, 1, H }));

    // The decoding loop's state: aligned arrays with padded rows ([2, 1, 3] -> strides
    // [16, 16, 1]) passed as inputs and as the backings of the outputs.
    auto h = *AlignedArrays::createAlignedArray({ L, 1, H }, ElementType::float32);
    auto c = *AlignedArrays::createAlignedArray({ L, 1, H }, ElementType::float32);
    ASSERT_EQ(h.strides(), (std::vector<int64_t> { 16, 16, 1 }));
    PredictionOptions options;
    // The outputs are backed by the same arrays that are passed in as state. Each predict
    // therefore overwrites h and c in place, and the next step reads the updated state.
    options.outputBackings = { { "h_out", h }, { "c_out", c } };

    Reference reference { fixture };
    // Token V is the blank, so the first step primes the state with a zero embedding.
    for (int token : { V, 2, 0, 4, 4 }) { // blank priming, then tokens
        auto out = model->predict(stepInputs(token, h, c), options);
        ASSERT_TRUE(out.ok()) << out.error().description;
        const auto expected = reference.step(token);
        const MultiArray &projection = *out->find("decoder");
        ASSERT_EQ(projection.shape(), (std::vector<int64_t> { 1, H, 1 }));
        // The returned "h_out" points at h's own buffer, proving the backing was written rather
        // than a new array returned.
        EXPECT_EQ(out->find("h_out")->data(), h.data());
        for (int j = 0; j < H; ++j)
            EXPECT_NEAR(projection.get(j), expected[j], 1e-6) << "token " << token;
        for (int l = 0; l < L; ++l)
            for (int j = 0; j < H; ++j) {
                // `get` takes logical indices, so l * H + j skips the padding between rows.
                EXPECT_NEAR(h.get(l * H + j), reference.h[l][j], 1e-6);
                EXPECT_NEAR(c.get(l * H + j), reference.c[l][j], 1e-6);
            }
    }
}

// The first layer's input sums are kept for the tokens seen (a bounded number of them):
// tokens met again, tokens past the bound and tokens that gave way and come back all
// step as the reference does.
TEST(Decoder, TokensSeenBeforeAndTokensPastTheKeptOnesStepAsTheReference)
{
    // The vocabulary is larger than the number of distinct tokens stepped, and the sequence later
    // revisits early, late and middle tokens and the blank.
    constexpr int kVocab = 700;
    TempDir dir;
    auto fixture = decoderFixture(kVocab);
    auto model = loadFixture(dir, fixture);
    ASSERT_TRUE(model);
    // Here the state arrays are plain allocations without padded rows, so in-place backing also
    // works with unpadded strides.
    auto h = MultiArray::allocate({ L, 1, H }, ElementType::float32);
    auto c = MultiArray::allocate({ L, 1, H }, ElementType::float32);
    PredictionOptions options;
    options.outputBackings = { { "h_out", h }, { "c_out", c } };
    std::vector<int> tokens { kVocab };
    for (int t = 0; t < 600; ++t)
        tokens.push_back(t);
    for (int t : { 3, 599, 100, 3, 520, kVocab, 0 })
        tokens.push_back(t);

    Reference reference { fixture };
    for (int token : tokens) {
        auto out = model->predict(stepInputs(token, h, c), options);
        ASSERT_TRUE(out.ok()) << out.error().description;
        const auto expected = reference.step(token);
        for (int j = 0; j < H; ++j)
            ASSERT_NEAR(out->find("decoder")->get(j), expected[j], 1e-6) << "token " << token;
    }
}

// Without backings, each predict returns fresh output arrays and leaves the state arrays alone.
TEST(Decoder, KeptOutputsAreNotOverwrittenByLaterCalls)
{
    TempDir dir;
    auto fixture = decoderFixture();
    auto model = loadFixture(dir, fixture);
    ASSERT_TRUE(model);
    auto h = MultiArray::allocate({ L, 1, H }, ElementType::float32);
    auto c = MultiArray::allocate({ L, 1, H }, ElementType::float32);
    auto first = model->predict(stepInputs(1, h, c));
    ASSERT_TRUE(first.ok());
    // A `MultiArray` copy shares its buffer, so `kept` would show any later call writing into the
    // array returned first.
    const MultiArray kept = *first->find("decoder");
    const std::vector<double> before { kept.get(0), kept.get(1), kept.get(2) };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(model->predict(stepInputs(3, h, c)).ok());
    EXPECT_EQ((std::vector<double> { kept.get(0), kept.get(1), kept.get(2) }), before);
    // Inputs were not touched without backings.
    EXPECT_EQ(h.get(0), 0.0);
}

TEST(Decoder, ReducedWeightsAreConvertedAtLoad)
{
    // The same float weights are stored as float16, bfloat16 and int8. The tolerance is 2e-3 for
    // float16 and 2e-2 for the coarser types.
    for (auto storage : { ElementType::float16, ElementType::bfloat16, ElementType::int8 }) {
        TempDir dir;
        auto fixture = decoderFixture();
        auto model = loadFixture(dir, fixture, storage);
        ASSERT_TRUE(model);
        auto h = MultiArray::allocate({ L, 1, H }, ElementType::float32);
        auto c = MultiArray::allocate({ L, 1, H }, ElementType::float32);
        auto out = model->predict(stepInputs(2, h, c));
        ASSERT_TRUE(out.ok());
        // The reference reads the fixture's float values, so the gap measures only the loss from
        // reduced storage.
        Reference reference { fixture };
        const auto expected = reference.step(2);
        for (int j = 0; j < H; ++j)
            EXPECT_NEAR(
                out->find("decoder")->get(j), expected[j], storage == ElementType::float16 ? 2e-3 : 2e-2)
                << elementTypeName(storage);
    }
}

// With bfloat16 or int8 weights the products are coarser, and the cell's exp and tanh
// are computed in vector registers: the steps stay near the reference's.
TEST(Decoder, ReducedPrecisionStepsStayNearTheReference)
{
    TempDir dir;
    auto fixture = decoderFixture();
    ASSERT_TRUE(fixture.write(dir / "Decoder.mlmodelc", ElementType::float32).ok());
    // The file is written once in float32. `Decoder::load` then picks the packed storage itself,
    // reading "coremldata.bin" directly instead of going through `Model::load`.
    for (auto storage : { PackedMatrix::Storage::bfloat16, PackedMatrix::Storage::int8 }) {
        auto file = ModelFile::open(dir / "Decoder.mlmodelc" / "coremldata.bin");
        ASSERT_TRUE(file.ok());
        auto model = Decoder::load(*file, storage);
        ASSERT_TRUE(model.ok());
        auto h = MultiArray::allocate({ L, 1, H }, ElementType::float32);
        auto c = MultiArray::allocate({ L, 1, H }, ElementType::float32);
        PredictionOptions options;
        options.outputBackings = { { "h_out", h }, { "c_out", c } };
        Reference reference { fixture };
        // Error can build up across six steps, so the cell state is checked after each step
        // against a 3e-2 bound.
        for (int token : { V, 2, 0, 4, 4, 1 }) {
            auto out = (*model)->predict(stepInputs(token, h, c), options);
            ASSERT_TRUE(out.ok());
            const auto expected = reference.step(token);
            for (int j = 0; j < H; ++j)
                EXPECT_NEAR(out->find("decoder")->get(j), expected[j], 3e-2) << "token " << token;
            for (int l = 0; l < L; ++l)
                for (int j = 0; j < H; ++j)
                    EXPECT_NEAR(c.get(l * H + j), reference.c[l][j], 3e-2);
        }
    }
}

TEST(Decoder, RejectsBadInputsAndBadFiles)
{
    TempDir dir;
    auto fixture = decoderFixture();
    auto model = loadFixture(dir, fixture);
    ASSERT_TRUE(model);
    auto h = MultiArray::allocate({ L, 1, H }, ElementType::float32);
    auto c = MultiArray::allocate({ L, 1, H }, ElementType::float32);
    auto wrongState = MultiArray::allocate({ 1, 1, H }, ElementType::float32);

    struct Case {
        const char *name;
        FeatureProvider inputs;
        PredictionOptions options;
        const char *problem;
    };
    // The inputs are valid but the "c_out" backing has one layer instead of L, and this mismatch
    // must be reported as an input error.
    PredictionOptions badBacking;
    badBacking.outputBackings["c_out"] = wrongState;
    // Valid tokens run from 0 to V, the blank, so V + 1 = 6 is out of range. Each case must fail
    // with `invalidInput` and a description naming the problem.
    const Case cases[] = {
        { "token past the blank", stepInputs(V + 1, h, c), {}, "token id 6 is outside 0..5" },
        { "negative token", stepInputs(-1, h, c), {}, "outside" },
        { "state of the wrong shape", stepInputs(0, wrongState, c), {}, "\"h_in\" is [1, 1, 3] float32" },
        { "missing input", FeatureProvider { { "h_in", h }, { "c_in", c } }, {},
            "missing input \"targets\"" },
        { "backing of the wrong shape", stepInputs(0, h, c), badBacking, "the backing of \"c_out\"" },
    };
    for (const auto &cs : cases) {
        auto out = model->predict(cs.inputs, cs.options);
        ASSERT_FALSE(out.ok()) << cs.name;
        EXPECT_TRUE(out.error().is(ModelError::domain, ModelError::invalidInput)) << cs.name;
        EXPECT_NE(out.error().description.find(cs.problem), std::string::npos) << out.error().description;
    }

    auto badConfig = decoderFixture();
    // Zero LSTM layers fails at load with `invalidConfiguration`, and the message names the config
    // key path.
    badConfig.config["prednet"]["pred_rnn_layers"] = 0;
    ASSERT_TRUE(badConfig.write(dir / "BadConfig").ok());
    auto refused = Model::load(dir / "BadConfig");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(ModelError::domain, ModelError::invalidConfiguration));
    EXPECT_NE(refused.error().description.find("prednet.pred_rnn_layers"), std::string::npos);

    auto unscaled = decoderFixture();
    // When the int8 weights are written with the flag off, loading fails with a message about the
    // missing "embed.weight.scale".
    ASSERT_TRUE(unscaled.write(dir / "Unscaled", ElementType::int8, false).ok());
    refused = Model::load(dir / "Unscaled");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().description.find("embed.weight.scale"), std::string::npos)
        << refused.error().description;

    auto badShape = decoderFixture();
    // Replacing one recurrent weight with H + 1 columns makes the load fail with `tensorMismatch`
    // naming that tensor.
    badShape.random("decoder.prediction.dec_rnn.lstm.weight_hh_l1", { 4 * H, H + 1 });
    ASSERT_TRUE(badShape.write(dir / "BadShape").ok());
    refused = Model::load(dir / "BadShape");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(ModelError::domain, ModelError::tensorMismatch));
    EXPECT_NE(refused.error().description.find("weight_hh_l1"), std::string::npos);
}
