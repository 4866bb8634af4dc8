// SPDX-License-Identifier: MIT
#include "engine/runtime/Decoder.h"

#include "engine/runtime/FastExp.h"

#include "engine/runtime/ModelError.h"
#include "engine/runtime/Networks.h"
#include "engine/runtime/PredictionGuard.h"
#include "engine/runtime/TargetClones.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvane {

namespace {

constexpr std::string_view kNetwork = "Decoder";
constexpr const char *kPrefix = "decoder.prediction.";

// Uses the library exp. For a very negative x, exp(-x) becomes infinity and the result is 0 rather
// than NaN.
float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}

// The LSTM cell from the gate sums z [4H] (gate order i, f, g, o) and the cell state c:
// c' = f c + i g, h' = o tanh(c'), with the library's exp and tanh (float32's arithmetic).
void cellExact(const float *z, const float *c, float *cNew, float *hNew, int H)
{
    for (int j = 0; j < H; ++j) {
        const float i = sigmoid(z[j]);
        const float f = sigmoid(z[H + j]);
        const float g = std::tanh(z[2 * H + j]);
        const float o = sigmoid(z[3 * H + j]);
        cNew[j] = f * c[j] + i * g;
        hNew[j] = o * std::tanh(cNew[j]);
    }
}

// Same form as sigmoid, with polynomialExp in place of std::exp. cellFast also builds its tanh
// from it.
inline float fastSigmoid(float x)
{
    return 1.0f / (1.0f + polynomialExp(-x));
}

// cellExact in vector registers for the reduced-precision weights, whose products are
// coarser than these functions' rounding: tanh(x) = 2 sigmoid(2x) - 1.
KORVANE_CLONES void cellFast(const float *z, const float *c, float *cNew, float *hNew, int H)
{
    for (int j = 0; j < H; ++j) {
        const float i = fastSigmoid(z[j]);
        const float f = fastSigmoid(z[H + j]);
        // g = tanh(z) through 2 sigmoid(2z) - 1. At z = 0 that is 2 * 0.5 - 1 = 0.
        const float g = 2.0f * fastSigmoid(2.0f * z[2 * H + j]) - 1.0f;
        const float o = fastSigmoid(z[3 * H + j]);
        const float next = f * c[j] + i * g;
        cNew[j] = next;
        hNew[j] = o * (2.0f * fastSigmoid(2.0f * next) - 1.0f);
    }
}

// Reads an input feature that must exist with the type and shape.
Result<const MultiArray *> requireInput(const FeatureProvider &inputs, const std::string &name,
    ElementType type, std::initializer_list<int64_t> shape)
{
    // Checks run in order: absence or emptiness, then type and exact shape, then strides. A
    // negative stride is refused because gatherState adds the strides to the data pointer as they
    // are.
    const MultiArray *array = inputs.find(name);
    if (!array || array->empty())
        return ModelError::invalidInputError(kNetwork, "missing input \"" + name + "\"");
    if (array->type() != type || !array->hasShape(shape))
        return ModelError::invalidInputError(kNetwork,
            "\"" + name + "\" is " + array->describe() + ", expected " + shapeText(shape) + " "
                + std::string(elementTypeName(type)));
    for (int64_t s : array->strides())
        if (s < 0)
            return ModelError::invalidInputError(kNetwork, "\"" + name + "\" has a negative stride");
    return array;
}

// The caller's backing for an output, or a pooled array. A backing must have the
// output's element type and shape.
Result<MultiArray> outputArray(const PredictionOptions &options, OutputArrayPool &pool,
    const std::string &name, std::initializer_list<int64_t> shape)
{
    // Without a backing under this name, the array comes from pool_ as float32. A backing is only
    // checked, and its type must be float32 whatever the output.
    auto it = options.outputBackings.find(name);
    if (it == options.outputBackings.end()) {
        auto array = pool.acquire(shape, ElementType::float32);
        if (array.empty())
            return ModelError::allocationFailedError("the Decoder output \"" + name + "\"");
        return array;
    }
    const MultiArray &backing = it->second;
    if (backing.empty() || backing.type() != ElementType::float32 || !backing.hasShape(shape))
        return ModelError::invalidInputError(kNetwork,
            "the backing of \"" + name + "\" is " + backing.describe() + ", expected " + shapeText(shape)
                + " float32");
    return backing;
}

// [L, 1, H] with strides -> contiguous [L, H].
void gatherState(const MultiArray &array, float *out, int layers, int hidden)
{
    // Layer l starts s[0] elements from the base and its H values are s[2] apart. The middle
    // extent is 1, so s[1] is never used. With strides [H, H, 1], each copy is a plain contiguous
    // run.
    const auto &s = array.strides();
    const float *base = array.data<float>();
    for (int l = 0; l < layers; ++l)
        cblas_scopy(
            hidden, base + l * s[0], static_cast<int>(s[2]), out + static_cast<std::size_t>(l) * hidden, 1);
}

// The mirror of gatherState: writes contiguous [L, H] back through the array's own strides.
void scatterState(const float *in, MultiArray &array, int layers, int hidden)
{
    const auto &s = array.strides();
    float *base = array.data<float>();
    for (int l = 0; l < layers; ++l)
        cblas_scopy(
            hidden, in + static_cast<std::size_t>(l) * hidden, 1, base + l * s[0], static_cast<int>(s[2]));
}

} // namespace

Result<Decoder::Config> Decoder::configFrom(const nlohmann::json &cfg)
{
    // A ModelWeights without a file, used here only for its config readers and error builders.
    const ModelWeights weights(nullptr);
    // Accepted ranges are V 1..2^20, H 1..16384 and L 1..16. Each failure returns that reader's
    // error unchanged.
    auto vocab = weights.integer(cfg, "vocab_size", 1, 1 << 20);
    if (!vocab)
        return vocab.error();
    auto hidden = weights.integer(cfg, "prednet.pred_hidden", 1, 1 << 14);
    if (!hidden)
        return hidden.error();
    auto layers = weights.integer(cfg, "prednet.pred_rnn_layers", 1, 16);
    if (!layers)
        return layers.error();
    // An absent key reads as true. An explicit false is refused because the embedding must carry
    // the extra blank row.
    auto blankAsPad = weights.flag(cfg, "blank_as_pad", true);
    if (!blankAsPad)
        return blankAsPad.error();
    if (!*blankAsPad)
        return weights.configError("\"blank_as_pad\" is false; only a blank padding row is supported");

    Config c;
    c.vocabSize = static_cast<int>(*vocab);
    c.hiddenSize = static_cast<int>(*hidden);
    c.layers = static_cast<int>(*layers);
    return c;
}

Result<std::shared_ptr<Decoder>> Decoder::load(
    std::shared_ptr<const ModelFile> file, PackedMatrix::Storage storage)
{
    ModelWeights weights(file);
    auto read = weights.readConfig(&configFrom);
    if (!read)
        return read.error();
    std::shared_ptr<Decoder> decoder(new Decoder());
    Config &c = decoder->config_;
    c = *read;
    const int64_t H = c.hiddenSize, L = c.layers, G = 4 * H;

    const std::string embedName = std::string(kPrefix) + "embed.weight";
    // The stored embedding must be [V + 1, H]; row V is the blank's padding row.
    auto stored = file->tensor(embedName, { c.vocabSize + 1, H });
    if (!stored) {
        return stored.error();
    }
    // float32 data is used in place inside the mapped file, and embeddingFile_ keeps that file
    // alive as long as the decoder. Other types are converted into an owned copy.
    if (stored->type == ElementType::float32) {
        decoder->embedding_ = static_cast<const float *>(stored->data);
        decoder->embeddingFile_ = file;
    } else {
        auto embed = weights.floats(embedName, { c.vocabSize + 1, H });
        if (!embed) {
            return embed.error();
        }
        decoder->embeddingCopy_ = std::move(embed).value();
        decoder->embedding_ = decoder->embeddingCopy_.data();
    }
    for (int l = 0; l < c.layers; ++l) {
        const std::string p = std::string(kPrefix) + "dec_rnn.lstm.";
        const std::string suffix = "_l" + std::to_string(l);
        auto wih = weights.floats(p + "weight_ih" + suffix, { G, H });
        if (!wih)
            return wih.error();
        auto whh = weights.floats(p + "weight_hh" + suffix, { G, H });
        if (!whh)
            return whh.error();
        auto bih = weights.floats(p + "bias_ih" + suffix, { G });
        if (!bih)
            return bih.error();
        auto bhh = weights.floats(p + "bias_hh" + suffix, { G });
        if (!bhh)
            return bhh.error();
        // Row r of side is [W_ih row r | W_hh row r], 2H floats, and the two biases are added once
        // here. Example H = 2: side row r holds wih[2r], wih[2r+1], whh[2r], whh[2r+1].
        std::vector<float> side(static_cast<std::size_t>(G * 2 * H));
        std::vector<float> bias(static_cast<std::size_t>(G));
        for (int64_t r = 0; r < G; ++r) {
            std::copy_n(wih->data() + r * H, H, side.data() + r * 2 * H);
            std::copy_n(whh->data() + r * H, H, side.data() + r * 2 * H + H);
            bias[r] = (*bih)[r] + (*bhh)[r];
        }
        // In int8, W_ih and W_hh (and x and h) are quantized each with scales of their own.
        decoder->layers_.push_back(Layer { PackedMatrix(side.data(), bias.data(), G, 2 * H, storage, H) });
    }
    // The other weights are converted copies now: the pages read for them are not
    // needed (the embedding's rows are read again from the file when used).
    file->adviseDontNeed();

    // Scratch is sized once here so that a step does not allocate.
    decoder->hIn_.assign(L * H, 0.0f);
    decoder->cIn_.assign(L * H, 0.0f);
    decoder->hOut_.assign(L * H, 0.0f);
    decoder->cOut_.assign(L * H, 0.0f);
    decoder->input_.assign(2 * H, 0.0f);
    decoder->gates_.assign(G, 0.0f);
    // Reserving the whole cache up front means the resize in tokenStart never reallocates, so a
    // pointer it returned stays valid.
    decoder->tokenStarts_.reserve(static_cast<std::size_t>(cachedTokens * G));
    // One entry per token id 0..V inclusive; -1 means the token has no cached slot.
    decoder->slotOfToken_.assign(static_cast<std::size_t>(c.vocabSize) + 1, -1);
    decoder->tokenOfSlot_.reserve(cachedTokens);

    ModelDescription &d = decoder->description_;
    d.kind = "decoder";
    d.inputs = { { "targets", { 1, 1 }, ElementType::int32 }, { "target_length", { 1 }, ElementType::int32 },
        { "h_in", { L, 1, H }, ElementType::float32 }, { "c_in", { L, 1, H }, ElementType::float32 } };
    d.outputs = { { "decoder", { 1, H, 1 }, ElementType::float32 },
        { "h_out", { L, 1, H }, ElementType::float32 }, { "c_out", { L, 1, H }, ElementType::float32 } };
    return decoder;
}

Result<FeatureProvider> Decoder::predict(const FeatureProvider &inputs, const PredictionOptions &options)
{
    return predictIntoNew(inputs, options);
}

Result<void> Decoder::predictInto(
    const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options)
{
    return guardPrediction(kNetwork, [&] { return step(inputs, outputs, options); });
}

Result<void> Decoder::step(
    const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options)
{
    const int H = config_.hiddenSize, L = config_.layers, G = 4 * H;
    auto targets = requireInput(inputs, "targets", ElementType::int32, { 1, 1 });
    if (!targets)
        return targets.error();
    auto hIn = requireInput(inputs, "h_in", ElementType::float32, { L, 1, H });
    if (!hIn)
        return hIn.error();
    auto cIn = requireInput(inputs, "c_in", ElementType::float32, { L, 1, H });
    if (!cIn)
        return cIn.error();
    // Only the first element is read; with shape [1, 1] the strides do not matter.
    const int32_t token = (*targets)->data<int32_t>()[0];
    // Ids run 0..V inclusive. V is the blank and selects the padding row, so the check uses >
    // rather than >=.
    if (token < 0 || token > config_.vocabSize)
        return ModelError::invalidInputError(kNetwork,
            "token id " + std::to_string(token) + " is outside 0.." + std::to_string(config_.vocabSize));

    // Outputs are acquired before any computing, so a bad backing fails the step with nothing
    // written.
    auto decoderOut = outputArray(options, pool_, "decoder", { 1, H, 1 });
    if (!decoderOut)
        return decoderOut.error();
    auto hOut = outputArray(options, pool_, "h_out", { L, 1, H });
    if (!hOut)
        return hOut.error();
    auto cOut = outputArray(options, pool_, "c_out", { L, 1, H });
    if (!cOut)
        return cOut.error();

    // Gather the state first: the outputs may be the very arrays passed as inputs.
    gatherState(**hIn, hIn_.data(), L, H);
    gatherState(**cIn, cIn_.data(), L, H);

    // x starts as the token's embedding row and later points at the previous layer's new h in
    // hOut_.
    const float *x = embedding_ + static_cast<std::size_t>(token) * H; // [H]
    for (int l = 0; l < L; ++l) {
        const Layer &layer = layers_[l];
        const float *h = hIn_.data() + static_cast<std::size_t>(l) * H;
        const float *c = cIn_.data() + static_cast<std::size_t>(l) * H;
        float *hNew = hOut_.data() + static_cast<std::size_t>(l) * H;
        float *cNew = cOut_.data() + static_cast<std::size_t>(l) * H;
        // z = W_ih x + W_hh h + (b_ih + b_hh), [4H] in gate order i, f, g, o
        if (l == 0) {
            // Layer 0 takes the cached b + W_ih x for the token and adds only the W_hh h half.
            // Deeper layers pack [x; h] into input_ and multiply by the whole [4H, 2H] matrix.
            layer.gates.multiplyTrailing(tokenStart(token), h, H, gates_.data());
        } else {
            std::copy_n(x, H, input_.data());
            std::copy_n(h, H, input_.data() + H);
            layer.gates.multiply(input_.data(), 2 * static_cast<int64_t>(H), 1, gates_.data(), G);
        }
        // float32 weights get the library's exp and tanh; reduced-precision storage uses the
        // vectorized approximations.
        if (layer.gates.storage() == PackedMatrix::Storage::float32)
            cellExact(gates_.data(), c, cNew, hNew, H);
        else
            cellFast(gates_.data(), c, cNew, hNew, H);
        // Layer l + 1 reads this row while writing its own row of hOut_, so the two never overlap.
        x = hNew; // the next layer's input
    }

    MultiArray &out = decoderOut.value();
    // The top layer's h goes into "decoder" along its H axis, which for the [1, H, 1] shape has
    // stride strides()[1].
    cblas_scopy(H, hOut_.data() + static_cast<std::size_t>(L - 1) * H, 1, out.data<float>(),
        static_cast<int>(out.strides()[1]));
    // Scattered only after every layer has run, since hOut or cOut may be the arrays that h_in or
    // c_in were gathered from.
    scatterState(hOut_.data(), hOut.value(), L, H);
    scatterState(cOut_.data(), cOut.value(), L, H);

    outputs.set("decoder", std::move(decoderOut).value());
    outputs.set("h_out", std::move(hOut).value());
    outputs.set("c_out", std::move(cOut).value());
    return {};
}

// A hit returns the kept sums without any multiplication. A miss fills a new slot while fewer than
// cachedTokens exist; otherwise it reuses slot nextSlot_, oldest first. Example with 512 slots all
// taken and nextSlot_ 0: the token in slot 0 loses its entry, the new token takes slot 0, and
// nextSlot_ becomes 1.
const float *Decoder::tokenStart(int token)
{
    const auto G = 4 * static_cast<std::size_t>(config_.hiddenSize);
    int32_t slot = slotOfToken_[static_cast<std::size_t>(token)];
    if (slot >= 0)
        return tokenStarts_.data() + static_cast<std::size_t>(slot) * G;
    if (tokenOfSlot_.size() < static_cast<std::size_t>(cachedTokens)) {
        slot = static_cast<int32_t>(tokenOfSlot_.size());
        tokenOfSlot_.push_back(token);
        tokenStarts_.resize(tokenStarts_.size() + G); // within the reserved capacity
    } else {
        slot = nextSlot_;
        nextSlot_ = (nextSlot_ + 1) % cachedTokens;
        // The evicted token's entry goes back to -1, so its next use recomputes its sums.
        slotOfToken_[static_cast<std::size_t>(tokenOfSlot_[static_cast<std::size_t>(slot)])] = -1;
        tokenOfSlot_[static_cast<std::size_t>(slot)] = token;
    }
    slotOfToken_[static_cast<std::size_t>(token)] = slot;
    float *start = tokenStarts_.data() + static_cast<std::size_t>(slot) * G;
    const auto H = static_cast<std::size_t>(config_.hiddenSize);
    // multiplyLeading writes b + W_ih x for this token's embedding into the slot.
    layers_[0].gates.multiplyLeading(
        embedding_ + static_cast<std::size_t>(token) * H, config_.hiddenSize, start);
    return start;
}

Result<std::shared_ptr<Model>> loadDecoder(
    std::shared_ptr<const ModelFile> file, const ModelConfiguration &configuration)
{
    // PackedMatrix::storageFor turns the configuration into the weight storage that every layer
    // uses.
    auto decoder = Decoder::load(std::move(file), PackedMatrix::storageFor(configuration));
    if (!decoder)
        return decoder.error();
    // Upcast to the Model interface; a load error passes through unchanged.
    return std::shared_ptr<Model>(std::move(decoder).value());
}

} // namespace korvane
