// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct EncoderConfig;

// The FastConformer encoder's tensors, by their NeMo checkpoint keys: the one list the
// importer, the encoder's weight loader and the benchmarks walk. Renaming a key or
// changing a shape means editing one line of EncoderTensors.cpp.
enum class EncoderTensor {
    preEncodeOutWeight,
    preEncodeOutBias,
    preEncodeConv0Weight,
    preEncodeConv0Bias,
    stageDepthwiseWeight,
    stageDepthwiseBias,
    stagePointwiseWeight,
    stagePointwiseBias,
    normFeedForward1Weight,
    normFeedForward1Bias,
    feedForward1Linear1Weight,
    feedForward1Linear1Bias,
    feedForward1Linear2Weight,
    feedForward1Linear2Bias,
    normConvWeight,
    normConvBias,
    pointwiseConv1Weight,
    pointwiseConv1Bias,
    depthwiseConvWeight,
    depthwiseConvBias,
    batchNormWeight,
    batchNormBias,
    batchNormRunningMean,
    batchNormRunningVar,
    batchNormBatchesTracked,
    pointwiseConv2Weight,
    pointwiseConv2Bias,
    normSelfAttWeight,
    normSelfAttBias,
    posBiasU,
    posBiasV,
    linearQWeight,
    linearQBias,
    linearKWeight,
    linearKBias,
    linearVWeight,
    linearVBias,
    linearOutWeight,
    linearOutBias,
    linearPosWeight,
    normFeedForward2Weight,
    normFeedForward2Bias,
    feedForward2Linear1Weight,
    feedForward2Linear1Bias,
    feedForward2Linear2Weight,
    feedForward2Linear2Bias,
    normOutWeight,
    normOutBias,
    outputProjectionWeight,
    outputProjectionBias,
};

// How often a tensor occurs: once, once per stride-2 stage after the first (the
// subsampling's depthwise and pointwise convolutions), or once per conformer layer.
enum class EncoderTensorScope { once, perStage, perLayer };

// Where a tensor lives.
enum class EncoderTensorRole {
    weight, // in the checkpoint and the model file; the encoder reads it
    layerBias, // in the checkpoint only with use_bias true, which the encoder refuses;
               // the depthwise one is also the model file's folded batch norm
    batchNorm, // in the checkpoint; folded into the depthwise convolution (import or load)
    counter, // the batch norm's step counter: read by nobody
    projection, // only with output_dim (not in Parakeet TDT checkpoints)
};

struct EncoderTensorInfo {
    EncoderTensor id;
    const char *key; // "%d" stands for the layer or the stage's convolution index
    EncoderTensorScope scope;
    EncoderTensorRole role;
    bool layerMatrix; // a layer product matrix that a model file may store in bfloat16 or int8
    bool int8Matrix; // one of those the int8 path multiplies in int8
};

// Every tensor, in the checkpoint's (NeMo's) order.
std::span<const EncoderTensorInfo> encoderTensorInfos();
const EncoderTensorInfo &encoderTensorInfo(EncoderTensor id);

// The key with the layer (or stage) index filled in: layer 3's feed-forward weight is
// "encoder.layers.3.feed_forward1.linear1.weight", stage 1's depthwise convolution
// "encoder.pre_encode.conv.5.weight".
std::string encoderTensorName(EncoderTensor id, int64_t index = 0);

// The tensor's shape for a configuration, with D = d_model, F = D × ff_expansion_factor,
// C = subsampling channels, K = conv_kernel_size, H = n_heads, W = C × subsampled mels.
std::vector<int64_t> encoderTensorShape(EncoderTensor id, const EncoderConfig &config);

// One tensor of a configuration, named and shaped.
struct EncoderTensorEntry {
    const EncoderTensorInfo *info;
    std::string name;
    std::vector<int64_t> shape;
};

// Every tensor of a configuration in checkpoint order (a stage's or a layer's tensors
// together), whatever its role; callers pick the roles they store or read. Projection
// tensors only when the configuration has an output_dim.
std::vector<EncoderTensorEntry> encoderTensorTable(const EncoderConfig &config);

// True for the layers' product matrices: feed_forward{1,2}.linear{1,2}, self_attn's
// linear_q/k/v/out/pos and conv.pointwise_conv{1,2} ("encoder.layers.N.…weight"): the
// matrices a model file may store as bfloat16.
bool isEncoderLayerMatrix(std::string_view name);
// True for the layer matrices the int8 path multiplies in int8: feed_forward{1,2}.
// linear{1,2} and self_attn's linear_q/k/v/out. The position projection and the
// convolution module's pointwise products stay float products on that path, so an int8
// model file stores exactly these as int8 with row scales and the others as float32:
// it then computes what quantizing its float32 source at load computes.
bool isEncoderInt8Matrix(std::string_view name);

} // namespace korvane
