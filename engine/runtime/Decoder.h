// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/Model.h"
#include "engine/runtime/ModelWeights.h"
#include "engine/runtime/OutputArrayPool.h"
#include "engine/runtime/PackedMatrix.h"

#include <memory>
#include <vector>

namespace korvane {

// The transducer's prediction network (NeMo RNNTDecoder): token embedding followed by
// an L-layer LSTM; its output is the top layer's new hidden state.
//
// Model file ("Decoder.mlmodelc/coremldata.bin"):
//   metadata "kind" = "decoder"; "config" = the JSON form of model_config.yaml's
//   `decoder` section, of which these keys are read:
//     "vocab_size"                int, V (the blank id; 8192 for v3)
//     "prednet.pred_hidden"       int, H (640)
//     "prednet.pred_rnn_layers"   int, L (2)
//     "blank_as_pad"              bool, must be true or absent (embedding has V + 1 rows)
//   tensors (float32, float16 or bfloat16; NeMo checkpoint names):
//     "decoder.prediction.embed.weight"                  [V + 1, H]
//     "decoder.prediction.dec_rnn.lstm.weight_ih_l{l}"   [4H, H]   for l = 0 .. L-1
//     "decoder.prediction.dec_rnn.lstm.weight_hh_l{l}"   [4H, H]
//     "decoder.prediction.dec_rnn.lstm.bias_ih_l{l}"     [4H]
//     "decoder.prediction.dec_rnn.lstm.bias_hh_l{l}"     [4H]
//   (gate rows in PyTorch order: input, forget, cell, output).
//
// Features:
//   in  "targets" int32 [1, 1] (token id 0 .. V; V, the blank, embeds to the zero
//       padding row), "target_length" int32 [1] (1), "h_in", "c_in" float32 [L, 1, H]
//   out "decoder" float32 [1, H, 1], "h_out", "c_out" float32 [L, 1, H]
// Inputs may have any non-negative strides. Outputs may be backed by the caller's
// arrays (options.outputBackings), including the very arrays given as "h_in"/"c_in":
// the step is computed into scratch first, then copied out. Without backings, outputs
// come from a recycling pool, so a steady decoding loop allocates nothing.
//
// Each layer's two matrices are kept side by side, [W_ih | W_hh] over [x; h], as float32,
// as bfloat16 (the sums stay float32), or as int8 with W_ih and W_hh each quantized with
// scales of their own, as x and h are at every step (see PackedMatrix::storageFor).
class Decoder final : public Model {
public:
    struct Config {
        int vocabSize = 0; // V, also the blank id
        int hiddenSize = 0; // H
        int layers = 0; // L
    };

    static Result<std::shared_ptr<Decoder>> load(std::shared_ptr<const ModelFile> file,
        PackedMatrix::Storage storage = PackedMatrix::Storage::float32);
    Decoder(const Decoder &) = delete; // embedding_ may point into its own copy
    Decoder &operator=(const Decoder &) = delete;
    // The network a "config" describes, when this runtime can run it; otherwise a
    // ModelError invalidConfiguration whose description is the bare problem (see
    // Preprocessor).
    static Result<Config> configFrom(const nlohmann::json &config);

    const ModelDescription &description() const override { return description_; }
    Result<FeatureProvider> predict(
        const FeatureProvider &inputs, const PredictionOptions &options = {}) override;
    Result<void> predictInto(const FeatureProvider &inputs, FeatureProvider &outputs,
        const PredictionOptions &options = {}) override;

    const Config &config() const { return config_; }
    PackedMatrix::Storage storage() const
    {
        return layers_.empty() ? PackedMatrix::Storage::float32 : layers_.front().gates.storage();
    }

private:
    Decoder() = default;
    Result<void> step(
        const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options);

    struct Layer {
        PackedMatrix gates; // [4H, 2H] = [W_ih | W_hh], bias b_ih + b_hh
    };
    // The first layer's gate sums from its input, b + W_ih x, for the token's embedding x.
    const float *tokenStart(int token);

    Config config_;
    ModelDescription description_;
    // [V + 1, H]: a float32 table is read from the mapped file, where only the rows of the
    // tokens seen take memory (its pages are the file's, given back under pressure);
    // other stored types are converted into embeddingCopy_.
    const float *embedding_ = nullptr;
    std::shared_ptr<const ModelFile> embeddingFile_;
    std::vector<float> embeddingCopy_;
    std::vector<Layer> layers_;

    // Scratch, sized at load.
    std::vector<float> hIn_, cIn_; // [L, H] gathered inputs
    std::vector<float> hOut_, cOut_; // [L, H] new state
    std::vector<float> input_; // [2H]: the layer's input x, then its h
    std::vector<float> gates_; // [4H]

    // The first layer's input is the token's embedding, so its share of the gate sums
    // (b + W_ih x) depends on the token alone: it is kept for up to cachedTokens tokens
    // (the earliest kept gives way first), and a token seen before reads only W_hh, a
    // quarter less of the network's weights. The split sums have the bits of the whole.
    static constexpr int cachedTokens = 512;
    std::vector<float> tokenStarts_; // [slots, 4H], reserved at load
    std::vector<int32_t> slotOfToken_; // [V + 1]; -1 when not kept
    std::vector<int32_t> tokenOfSlot_;
    int nextSlot_ = 0; // the next to give way when all are taken
    OutputArrayPool pool_;
};

} // namespace korvane
