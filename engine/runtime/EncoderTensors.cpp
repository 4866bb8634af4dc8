// SPDX-License-Identifier: MIT
#include "engine/runtime/EncoderTensors.h"

#include "engine/runtime/Encoder.h"

#include <array>

namespace korvane {

namespace {

using enum EncoderTensor;
using Scope = EncoderTensorScope;
using Role = EncoderTensorRole;

// clang-format off
constexpr std::array tensors = {
    EncoderTensorInfo { preEncodeOutWeight,         "encoder.pre_encode.out.weight",                       Scope::once,     Role::weight,     false, false },
    EncoderTensorInfo { preEncodeOutBias,           "encoder.pre_encode.out.bias",                         Scope::once,     Role::weight,     false, false },
    EncoderTensorInfo { preEncodeConv0Weight,       "encoder.pre_encode.conv.0.weight",                    Scope::once,     Role::weight,     false, false },
    EncoderTensorInfo { preEncodeConv0Bias,         "encoder.pre_encode.conv.0.bias",                      Scope::once,     Role::weight,     false, false },
    // dw_striding: Conv2d(1, C) + ReLU, then per further stage a depthwise and a
    // pointwise Conv2d + ReLU: indices 2, 3 and 5, 6 of NeMo's Sequential.
    EncoderTensorInfo { stageDepthwiseWeight,       "encoder.pre_encode.conv.%d.weight",                   Scope::perStage, Role::weight,     false, false },
    EncoderTensorInfo { stageDepthwiseBias,         "encoder.pre_encode.conv.%d.bias",                     Scope::perStage, Role::weight,     false, false },
    EncoderTensorInfo { stagePointwiseWeight,       "encoder.pre_encode.conv.%d.weight",                   Scope::perStage, Role::weight,     false, false },
    EncoderTensorInfo { stagePointwiseBias,         "encoder.pre_encode.conv.%d.bias",                     Scope::perStage, Role::weight,     false, false },
    EncoderTensorInfo { normFeedForward1Weight,     "encoder.layers.%d.norm_feed_forward1.weight",         Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { normFeedForward1Bias,       "encoder.layers.%d.norm_feed_forward1.bias",           Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { feedForward1Linear1Weight,  "encoder.layers.%d.feed_forward1.linear1.weight",      Scope::perLayer, Role::weight,     true,  true  },
    EncoderTensorInfo { feedForward1Linear1Bias,    "encoder.layers.%d.feed_forward1.linear1.bias",        Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { feedForward1Linear2Weight,  "encoder.layers.%d.feed_forward1.linear2.weight",      Scope::perLayer, Role::weight,     true,  true  },
    EncoderTensorInfo { feedForward1Linear2Bias,    "encoder.layers.%d.feed_forward1.linear2.bias",        Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { normConvWeight,             "encoder.layers.%d.norm_conv.weight",                  Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { normConvBias,               "encoder.layers.%d.norm_conv.bias",                    Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { pointwiseConv1Weight,       "encoder.layers.%d.conv.pointwise_conv1.weight",       Scope::perLayer, Role::weight,     true,  false },
    EncoderTensorInfo { pointwiseConv1Bias,         "encoder.layers.%d.conv.pointwise_conv1.bias",         Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { depthwiseConvWeight,        "encoder.layers.%d.conv.depthwise_conv.weight",        Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { depthwiseConvBias,          "encoder.layers.%d.conv.depthwise_conv.bias",          Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { batchNormWeight,            "encoder.layers.%d.conv.batch_norm.weight",            Scope::perLayer, Role::batchNorm,  false, false },
    EncoderTensorInfo { batchNormBias,              "encoder.layers.%d.conv.batch_norm.bias",              Scope::perLayer, Role::batchNorm,  false, false },
    EncoderTensorInfo { batchNormRunningMean,       "encoder.layers.%d.conv.batch_norm.running_mean",      Scope::perLayer, Role::batchNorm,  false, false },
    EncoderTensorInfo { batchNormRunningVar,        "encoder.layers.%d.conv.batch_norm.running_var",       Scope::perLayer, Role::batchNorm,  false, false },
    EncoderTensorInfo { batchNormBatchesTracked,    "encoder.layers.%d.conv.batch_norm.num_batches_tracked", Scope::perLayer, Role::counter, false, false },
    EncoderTensorInfo { pointwiseConv2Weight,       "encoder.layers.%d.conv.pointwise_conv2.weight",       Scope::perLayer, Role::weight,     true,  false },
    EncoderTensorInfo { pointwiseConv2Bias,         "encoder.layers.%d.conv.pointwise_conv2.bias",         Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { normSelfAttWeight,          "encoder.layers.%d.norm_self_att.weight",              Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { normSelfAttBias,            "encoder.layers.%d.norm_self_att.bias",                Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { posBiasU,                   "encoder.layers.%d.self_attn.pos_bias_u",              Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { posBiasV,                   "encoder.layers.%d.self_attn.pos_bias_v",              Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { linearQWeight,              "encoder.layers.%d.self_attn.linear_q.weight",         Scope::perLayer, Role::weight,     true,  true  },
    EncoderTensorInfo { linearQBias,                "encoder.layers.%d.self_attn.linear_q.bias",           Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { linearKWeight,              "encoder.layers.%d.self_attn.linear_k.weight",         Scope::perLayer, Role::weight,     true,  true  },
    EncoderTensorInfo { linearKBias,                "encoder.layers.%d.self_attn.linear_k.bias",           Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { linearVWeight,              "encoder.layers.%d.self_attn.linear_v.weight",         Scope::perLayer, Role::weight,     true,  true  },
    EncoderTensorInfo { linearVBias,                "encoder.layers.%d.self_attn.linear_v.bias",           Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { linearOutWeight,            "encoder.layers.%d.self_attn.linear_out.weight",       Scope::perLayer, Role::weight,     true,  true  },
    EncoderTensorInfo { linearOutBias,              "encoder.layers.%d.self_attn.linear_out.bias",         Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { linearPosWeight,            "encoder.layers.%d.self_attn.linear_pos.weight",       Scope::perLayer, Role::weight,     true,  false }, // never has a bias
    EncoderTensorInfo { normFeedForward2Weight,     "encoder.layers.%d.norm_feed_forward2.weight",         Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { normFeedForward2Bias,       "encoder.layers.%d.norm_feed_forward2.bias",           Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { feedForward2Linear1Weight,  "encoder.layers.%d.feed_forward2.linear1.weight",      Scope::perLayer, Role::weight,     true,  true  },
    EncoderTensorInfo { feedForward2Linear1Bias,    "encoder.layers.%d.feed_forward2.linear1.bias",        Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { feedForward2Linear2Weight,  "encoder.layers.%d.feed_forward2.linear2.weight",      Scope::perLayer, Role::weight,     true,  true  },
    EncoderTensorInfo { feedForward2Linear2Bias,    "encoder.layers.%d.feed_forward2.linear2.bias",        Scope::perLayer, Role::layerBias,  false, false },
    EncoderTensorInfo { normOutWeight,              "encoder.layers.%d.norm_out.weight",                   Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { normOutBias,                "encoder.layers.%d.norm_out.bias",                     Scope::perLayer, Role::weight,     false, false },
    EncoderTensorInfo { outputProjectionWeight,     "encoder.output_projection.weight",                    Scope::once,     Role::projection, false, false },
    EncoderTensorInfo { outputProjectionBias,       "encoder.output_projection.bias",                      Scope::once,     Role::projection, false, false },
};
// clang-format on

constexpr bool tableInEnumOrder()
{
    // Each entry's id must equal its position, because encoderTensorInfo indexes the array by the
    // enum's value; an entry moved, or one skipped before the end, makes some id differ from its
    // index.
    for (std::size_t i = 0; i < tensors.size(); ++i)
        if (static_cast<std::size_t>(tensors[i].id) != i)
            return false;
    return true;
}
// Evaluated at compile time, so a table edited out of order stops the build instead of handing out
// the wrong key or shape.
static_assert(tableInEnumOrder(), "the table lists every EncoderTensor once, in declaration order");

// The index in the name: a stage's depthwise convolution is entry 3s + 2 of NeMo's
// Sequential and its pointwise one 3s + 3; layers are numbered as they are.
int64_t keyIndex(EncoderTensor id, int64_t index)
{
    // Only the further subsampling stages are remapped, counted from 0: stage 0's depthwise pair
    // gets 2 and its pointwise pair 3, stage 1's gets 5 and 6. This matches the stride of three
    // entries per stage in the checkpoint's Sequential. Every other tensor keeps the index it is
    // given.
    switch (id) {
    case stageDepthwiseWeight:
    case stageDepthwiseBias:
        return 3 * index + 2;
    case stagePointwiseWeight:
    case stagePointwiseBias:
        return 3 * index + 3;
    default:
        return index;
    }
}

// How many times one entry appears for a configuration, which is also the range of indices
// encoderTensorTable feeds to encoderTensorName for it.
int64_t occurrences(const EncoderTensorInfo &info, const EncoderConfig &config)
{
    switch (info.scope) {
    case Scope::perStage:
        // One less than the stage count, because the first stage's convolution is the once-scoped
        // preEncodeConv0 pair. Three stages give per-stage indices 0 and 1, that is keys conv.2/3
        // and conv.5/6.
        return config.subsamplingStages() - 1;
    case Scope::perLayer:
        return config.layers;
    case Scope::once:
        break;
    }
    // Once-scoped tensors appear exactly once. The projection pair is the exception: it appears
    // zero times when outputDim is zero or negative, which is how the table leaves it out.
    return info.role == Role::projection && config.outputDim <= 0 ? 0 : 1;
}

} // namespace

std::span<const EncoderTensorInfo> encoderTensorInfos()
{
    // The array has static storage, so the span stays valid for the life of the program.
    return tensors;
}

const EncoderTensorInfo &encoderTensorInfo(EncoderTensor id)
{
    // id must be one of the enumerators; the static_assert above is what makes the direct index
    // land on its own entry.
    return tensors[static_cast<std::size_t>(id)];
}

std::string encoderTensorName(EncoderTensor id, int64_t index)
{
    // Copies the key, then replaces its first "%d" with keyIndex's result. Once-scoped keys have
    // no "%d", so they come back unchanged and ignore index. For example, linearQWeight with index
    // 3 becomes "encoder.layers.3.self_attn.linear_q.weight".
    std::string name = encoderTensorInfo(id).key;
    if (const auto at = name.find("%d"); at != std::string::npos)
        name.replace(at, 2, std::to_string(keyIndex(id, index)));
    return name;
}

std::vector<int64_t> encoderTensorShape(EncoderTensor id, const EncoderConfig &c)
{
    // F, subsamplingStages and subsampledFeatures come from EncoderConfig methods rather than from
    // stored fields.
    const int64_t D = c.dModel, F = c.ffWidth(), C = c.subsamplingChannels, K = c.convKernelSize, H = c.heads;
    switch (id) {
    case preEncodeOutWeight:
        // The input width is the flattened channels-by-features output of the subsampling
        // convolutions.
        return { D, C * c.subsampledFeatures() };
    case preEncodeConv0Weight:
    case stageDepthwiseWeight:
        return { C, 1, 3, 3 };
    case preEncodeConv0Bias:
    case stageDepthwiseBias:
    case stagePointwiseBias:
        return { C };
    case stagePointwiseWeight:
        return { C, C, 1, 1 };
    case feedForward1Linear1Weight:
    case feedForward2Linear1Weight:
        return { F, D };
    case feedForward1Linear1Bias:
    case feedForward2Linear1Bias:
        return { F };
    case feedForward1Linear2Weight:
    case feedForward2Linear2Weight:
        return { D, F };
    case pointwiseConv1Weight:
        // The convolution module's pointwise and depthwise weights keep PyTorch Conv1d's trailing
        // kernel axis, so they are 1 for the pointwise ones and K for the depthwise one.
        return { 2 * D, D, 1 };
    case pointwiseConv1Bias:
        return { 2 * D };
    case depthwiseConvWeight:
        return { D, 1, K };
    case batchNormBatchesTracked:
        // Rank 0: the step counter is a scalar.
        return {};
    case pointwiseConv2Weight:
        return { D, D, 1 };
    case posBiasU:
    case posBiasV:
        // Stored per head: D = 1024 with H = 8 gives [8, 128], that is dk columns each.
        return { H, D / H };
    case linearQWeight:
    case linearKWeight:
    case linearVWeight:
    case linearOutWeight:
    case linearPosWeight:
        return { D, D };
    case outputProjectionWeight:
        // A configuration without an output_dim would give a non-positive dimension here.
        // encoderTensorTable never asks for that shape, because occurrences returns 0 for it.
        return { c.outputDim, D };
    case outputProjectionBias:
        return { c.outputDim };
    default:
        // This also covers preEncodeOutBias and depthwiseConvBias.
        return { D }; // the norms, the layer biases of width D and the batch norm
    }
}

// Walks the table as runs of consecutive entries with the same scope and emits each run index by
// index. With layers = 2, for example, every per-layer key is named with 0 first and then every
// one with 1, rather than tensor by tensor.
std::vector<EncoderTensorEntry> encoderTensorTable(const EncoderConfig &config)
{
    std::vector<EncoderTensorEntry> out;
    // Consecutive entries of one scope form a group (the subsampling stages, the layers),
    // listed index by index as the checkpoint does.
    for (std::size_t start = 0; start < tensors.size();) {
        // end stops at the first entry of a different scope, so the runs are the leading
        // once-scoped entries, the stage entries, the layer entries and the trailing projection
        // pair.
        std::size_t end = start + 1;
        while (end < tensors.size() && tensors[end].scope == tensors[start].scope)
            ++end;
        // The run's count is taken from its first entry. The per-entry test below still drops any
        // member with fewer occurrences; in the trailing run both members are projections, so the
        // run is empty without an output_dim.
        const int64_t count = occurrences(tensors[start], config);
        for (int64_t index = 0; index < count; ++index)
            for (std::size_t i = start; i < end; ++i)
                if (occurrences(tensors[i], config) > index)
                    out.push_back({ &tensors[i], encoderTensorName(tensors[i].id, index),
                        encoderTensorShape(tensors[i].id, config) });
        // Runs neither overlap nor leave gaps, so every entry is visited exactly once.
        start = end;
    }
    // Shapes are computed per emitted entry, so each layer's copy of a tensor carries its own
    // vector.
    return out;
}

namespace {

// The layer tensor a name like "encoder.layers.3.self_attn.linear_q.weight" is, if any.
const EncoderTensorInfo *layerTensorOf(std::string_view name)
{
    // The name is checked structurally as the prefix, a decimal layer number and a '.', then the
    // rest is matched against the text after "%d" in each per-layer key.
    constexpr std::string_view prefix = "encoder.layers.";
    if (!name.starts_with(prefix))
        return nullptr;
    std::size_t at = prefix.size();
    // Marks where the digits start, so an empty number can be detected.
    const std::size_t digits = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9')
        ++at;
    // Rejects names with no digits, names that end right after the number, and names where
    // something other than '.' follows the digits. The number's value is never compared with a
    // layer count.
    if (at == digits || at == name.size() || name[at] != '.')
        return nullptr;
    // rest keeps its leading dot: "encoder.layers.12.norm_out.weight" leaves ".norm_out.weight",
    // which equals the tail of "encoder.layers.%d.norm_out.weight".
    const std::string_view rest = name.substr(at);
    for (const auto &info : tensors) {
        const std::string_view key = info.key;
        // The scope test is evaluated first, so the "%d" search only runs on per-layer keys, and
        // every per-layer key contains "%d".
        if (info.scope == Scope::perLayer && key.substr(key.find("%d") + 2) == rest)
            return &info;
    }
    // Stage and once-scoped tensors, and unknown suffixes, all end up here.
    return nullptr;
}

} // namespace

bool isEncoderLayerMatrix(std::string_view name)
{
    const EncoderTensorInfo *info = layerTensorOf(name);
    // Any name that is not a per-layer key is false. linear_pos and the pointwise convolutions are
    // true here but false in isEncoderInt8Matrix.
    return info != nullptr && info->layerMatrix;
}

bool isEncoderInt8Matrix(std::string_view name)
{
    const EncoderTensorInfo *info = layerTensorOf(name);
    // Only the feed-forward and attention q/k/v/out weights have this flag set in the table, so
    // the biases and norms of those layers give false.
    return info != nullptr && info->int8Matrix;
}

} // namespace korvane
