// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/EncoderTensors.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/ModelFile.h"
#include "engine/support/Error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The FastConformer encoder: log-mel features -> one 1024-wide vector per 80 ms.
//
// Model file ("coremldata.bin", kind "encoder") requirements
// ------------------------------------------------------------
// Metadata "config": a JSON object, the `encoder` section of the checkpoint's
// model_config.yaml with its keys unchanged:
//   required  feat_in, n_layers, d_model, n_heads, ff_expansion_factor,
//             conv_kernel_size, subsampling ("dw_striding"), subsampling_factor (2, 4 or 8),
//             subsampling_conv_channels (-1 means d_model), xscaling
//   checked when present (other values are refused): use_bias false,
//             self_attention_model "rel_pos", conv_norm_type "batch_norm",
//             att_context_size [-1, -1], causal_downsampling false, untie_biases true
//   ignored   pos_emb_max_len, dropouts and every other key
//   optional  output_dim: width of a final linear map (see the tensors below); without
//             it the output is d_model wide.
// Tensors, named by their checkpoint keys, float32, float16 or bfloat16, shapes with
// D = d_model, F = d_model * ff_expansion_factor, C = channels, K = conv_kernel_size,
// H = n_heads, W = C * (feat_in after the stride-2 stages):
//   encoder.pre_encode.conv.0.weight [C, 1, 3, 3] and .bias [C]
//   encoder.pre_encode.conv.{2,5}.weight [C, 1, 3, 3] and .bias [C]   (depthwise)
//   encoder.pre_encode.conv.{3,6}.weight [C, C, 1, 1] and .bias [C]   (pointwise)
//       (factor 8 uses 2,3,5,6; factor 4 uses 2,3; factor 2 none of them)
//   encoder.pre_encode.out.weight [D, W] and .bias [D]
//   per layer i, prefix encoder.layers.i.:
//     norm_feed_forward1, norm_self_att, norm_conv, norm_feed_forward2, norm_out:
//         .weight [D] and .bias [D]
//     feed_forward1.linear1.weight, feed_forward2.linear1.weight [F, D]
//     feed_forward1.linear2.weight, feed_forward2.linear2.weight [D, F]
//     self_attn.linear_q/linear_k/linear_v/linear_out/linear_pos.weight [D, D]
//     self_attn.pos_bias_u, self_attn.pos_bias_v [H, D/H]
//     conv.pointwise_conv1.weight [2D, D, 1], conv.pointwise_conv2.weight [D, D, 1]
//     conv.depthwise_conv.weight [D, 1, K], and either
//         conv.batch_norm.weight/.bias/.running_mean/.running_var [D] (folded here), or
//         conv.depthwise_conv.bias [D] with the batch norm already folded into the
//         depthwise weights (w * s, bias = beta - mean * s, s = gamma / sqrt(var + 1e-5))
//   with output_dim: encoder.output_projection.weight [output_dim, D] and .bias [output_dim]
// Linear and convolution biases of the layers (use_bias true) are refused.
namespace korvane {

// The encoder's hyper-parameters.
struct EncoderConfig {
    int64_t featIn = 128;
    int64_t layers = 24;
    int64_t dModel = 1024;
    int64_t heads = 8;
    int64_t ffExpansionFactor = 4;
    int64_t convKernelSize = 9;
    int64_t subsamplingFactor = 8;
    int64_t subsamplingChannels = 256;
    bool xscaling = false;
    int64_t outputDim = 0; // 0: no output projection

    // Reads the "config" metadata (see above) and checks each value's range: the one
    // reader, which loading (through ModelWeights::readConfig) and the importer use.
    // Errors are ModelError with the offending key.
    static Result<EncoderConfig> configFrom(const nlohmann::json &config);
    // configFrom() of the metadata's JSON text.
    static Result<EncoderConfig> fromJson(std::string_view json);
    Result<void> validate() const;

    int64_t ffWidth() const { return dModel * ffExpansionFactor; }
    // The most inputs per output an int8 product may have: each adds at most 255 × 128
    // to an int32 sum, and more than this many could overflow it. The widest int8
    // product is the feed-forward's second (ffWidth() inputs).
    static constexpr int64_t int8InputsLimit() { return 65792; }
    int64_t headWidth() const { return dModel / heads; }
    int64_t outputWidth() const { return outputDim > 0 ? outputDim : dModel; }
    // Stride-2 stages of the subsampling (3 for factor 8).
    int64_t subsamplingStages() const;
    // Mel width after the subsampling (16 for 128 mels and factor 8).
    int64_t subsampledFeatures() const;
    // Encoder frames for a number of feature frames: ceil(n / 2) per stage.
    int64_t encoderFrames(int64_t featureFrames) const;
};

// The stored weights, by checkpoint name.
class EncoderWeightSource {
public:
    virtual ~EncoderWeightSource() = default;
    virtual bool has(const std::string &name) const = 0;
    // The tensor, checked against the expected shape (ModelError when missing or
    // different). The view stays valid until the next call.
    virtual Result<TensorView> tensor(const std::string &name, const std::vector<int64_t> &shape) = 0;
    // Called once a layer's weights are converted; the source may drop what it holds.
    virtual void release() { }
    // Whether every view stays valid for as long as the source lives (a mapped file's
    // do), so that the encoder may hand them to its products without a copy.
    virtual bool viewsLast() const { return false; }
};

// Weights read from a model file; release() gives the mapped pages back.
class ModelFileWeightSource final : public EncoderWeightSource {
public:
    explicit ModelFileWeightSource(std::shared_ptr<const ModelFile> file)
        : file_(std::move(file))
    {
    }
    bool has(const std::string &name) const override { return file_->hasTensor(name); }
    Result<TensorView> tensor(const std::string &name, const std::vector<int64_t> &shape) override
    {
        return file_->tensor(name, shape);
    }
    void release() override { file_->adviseDontNeed(); }
    bool viewsLast() const override { return true; }

private:
    std::shared_ptr<const ModelFile> file_;
};

// float32 is exact; bfloat16 keeps weights and matrix-product inputs in bfloat16 with
// float32 accumulation and float32 everywhere else (norms, attention, residuals).
// int8 keeps the layers' feed-forward and attention (q, k, v, out) matrices as int8
// with one scale per output channel, quantizes their inputs per row (per frame, 8 bits
// with a zero point) at run time and accumulates in int32; the convolution module's
// pointwise products and the position projection (made once per layer and kept) take
// bfloat16 inputs where the processor has them (float32 otherwise); so does attention
// (its scores, and the probabilities times the values: bfloat16 inputs, float32 sums and
// softmax) where the processor has AVX-512 BF16. The rest is float32 as on the bfloat16
// path.
enum class EncoderPrecision { float32, bfloat16, int8 };

// The element type of the layers' stored matrices (of the first feed-forward matrix):
// float32, float16, bfloat16 or int8.
ElementType encoderStoredType(const ModelFile &file);

// The encoder precision for a configuration and the stored matrices:
//   automatic: int8 weights -> int8 where the processor has VNNI (float32 elsewhere);
//              otherwise cpuOnly -> float32, and other units -> int8 where the processor
//              has VNNI (the weights are quantized at load), else bfloat16 where it
//              computes that natively (AVX-512 BF16 or AMX), else float32
//   explicit:  float32 and bfloat16 need weights stored in at least that precision
//              (float32/float16, or bfloat16 for bfloat16); int8 takes any weights
//              (quantized at load unless stored so) and a processor with VNNI.
// Errors are ModelError invalidConfiguration saying what the folder or processor lacks.
Result<EncoderPrecision> chooseEncoderPrecision(const ModelConfiguration &configuration, ElementType stored);
// The automatic choice for float weights (float32, float16 or bfloat16).
EncoderPrecision encoderPrecisionFor(ComputeUnits units);
const char *encoderPrecisionName(EncoderPrecision precision);

// The encoder network as a Model of kind "encoder".
//   inputs   "mel" float32 [1, feat_in, Tf] (any strides), "mel_length" int32 [1]: the
//            valid feature frames (0 ≤ mel_length ≤ Tf)
//   outputs  "encoder" float32 [1, width, T] with T = encoderFrames(Tf), frames at or past
//            the valid length zero; "encoder_length" int32 [1] = encoderFrames(mel_length)
// Only the valid frames are computed: the result equals the full computation with
// the padding masked, and the cost follows mel_length, not Tf. Buffers and kernels are
// made on the first call with a given length and reused, so repeated windows of one
// length allocate nothing.
class Encoder final : public Model {
public:
    ~Encoder() override;

    // Builds the network from a configuration and its weights, converting each weight
    // once into the matrix kernels' layout (weights are read layer by layer and the
    // source released after each layer).
    static Result<std::shared_ptr<Encoder>> create(
        const EncoderConfig &config, EncoderWeightSource &weights, EncoderPrecision precision);

    const ModelDescription &description() const override { return description_; }
    Result<FeatureProvider> predict(
        const FeatureProvider &inputs, const PredictionOptions &options = {}) override;

    // The computation behind predict(): features mel[m * melStride + t * frameStride]
    // for t < validFrames, into out [width, outFrames] (row stride outFrames; frames at
    // or past the valid encoder frames are zeroed). Returns the valid encoder frames.
    Result<int64_t> encode(const float *mel, int64_t melStride, int64_t frameStride, int64_t validFrames,
        float *out, int64_t outFrames);

    const EncoderConfig &config() const { return config_; }
    EncoderPrecision precision() const { return precision_; }
    // Bytes of the converted weights held in memory.
    std::size_t weightBytes() const;
    // oneDNN's kernel for the feed-forward products ("brg:avx512_core_bf16"), after a call.
    std::string matmulImplementation() const;

private:
    struct Impl;
    Encoder();
    Result<FeatureProvider> compute(const FeatureProvider &inputs, const PredictionOptions &options);
    std::unique_ptr<Impl> impl_;
    EncoderConfig config_;
    EncoderPrecision precision_ = EncoderPrecision::float32;
    ModelDescription description_;
};

} // namespace korvane
