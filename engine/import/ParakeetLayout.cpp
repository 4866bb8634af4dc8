// SPDX-License-Identifier: MIT
#include "engine/import/ParakeetLayout.h"

namespace korvane {

using nlohmann::json;

const char *networkKindName(NetworkKind kind)
{
    switch (kind) {
    case NetworkKind::preprocessor:
        return "preprocessor";
    case NetworkKind::encoder:
        return "encoder";
    case NetworkKind::decoder:
        return "decoder";
    case NetworkKind::joint:
        return "joint";
    }
    return "";
}

const char *networkFolderName(NetworkKind kind)
{
    switch (kind) {
    case NetworkKind::preprocessor:
        return "Preprocessor.mlmodelc";
    case NetworkKind::encoder:
        return "Encoder.mlmodelc";
    case NetworkKind::decoder:
        return "Decoder.mlmodelc";
    case NetworkKind::joint:
        return "JointDecision.mlmodelc";
    }
    return "";
}

std::vector<ExpectedTensor> ParakeetLayout::checkpointTensors(const ParakeetDims &d)
{
    std::vector<ExpectedTensor> out;
    NetworkKind network = NetworkKind::preprocessor;
    auto add = [&](std::string name, std::vector<int64_t> shape, bool ignored = false) {
        out.push_back({ std::move(name), std::move(shape), network, ignored });
    };
    const int64_t D = d.dModel, C = d.subsamplingChannels, H = d.predHidden;

    add("preprocessor.featurizer.window", { d.windowLength });
    add("preprocessor.featurizer.fb", { 1, d.melBins, d.fftSize / 2 + 1 });

    network = NetworkKind::encoder;
    std::string p = "encoder.pre_encode.";
    add(p + "out.weight", { D, C * d.subsampledMels() });
    add(p + "out.bias", { D });
    add(p + "conv.0.weight", { C, 1, 3, 3 });
    add(p + "conv.0.bias", { C });
    // dw_striding: Conv2d(1, C) + ReLU, then per further stage a depthwise and a
    // pointwise Conv2d + ReLU: indices 2, 3 and 5, 6 of the Sequential.
    for (int64_t stage = 1; stage < d.subsamplingStages(); ++stage) {
        const std::string dw = std::to_string(3 * stage - 1), pw = std::to_string(3 * stage);
        add(p + "conv." + dw + ".weight", { C, 1, 3, 3 });
        add(p + "conv." + dw + ".bias", { C });
        add(p + "conv." + pw + ".weight", { C, C, 1, 1 });
        add(p + "conv." + pw + ".bias", { C });
    }
    for (int64_t i = 0; i < d.layers; ++i) {
        p = "encoder.layers." + std::to_string(i) + ".";
        auto linear = [&](const std::string &name, int64_t outputs, int64_t inputs) {
            add(p + name + ".weight", { outputs, inputs });
            if (d.useBias)
                add(p + name + ".bias", { outputs });
        };
        auto norm = [&](const std::string &name) {
            add(p + name + ".weight", { D });
            add(p + name + ".bias", { D });
        };
        norm("norm_feed_forward1");
        linear("feed_forward1.linear1", d.dFf(), D);
        linear("feed_forward1.linear2", D, d.dFf());
        norm("norm_conv");
        add(p + "conv.pointwise_conv1.weight", { 2 * D, D, 1 });
        if (d.useBias)
            add(p + "conv.pointwise_conv1.bias", { 2 * D });
        add(p + "conv.depthwise_conv.weight", { D, 1, d.convKernel });
        if (d.useBias)
            add(p + "conv.depthwise_conv.bias", { D });
        add(p + "conv.batch_norm.weight", { D });
        add(p + "conv.batch_norm.bias", { D });
        add(p + "conv.batch_norm.running_mean", { D });
        add(p + "conv.batch_norm.running_var", { D });
        add(p + "conv.batch_norm.num_batches_tracked", {}, true);
        add(p + "conv.pointwise_conv2.weight", { D, D, 1 });
        if (d.useBias)
            add(p + "conv.pointwise_conv2.bias", { D });
        norm("norm_self_att");
        add(p + "self_attn.pos_bias_u", { d.heads, D / d.heads });
        add(p + "self_attn.pos_bias_v", { d.heads, D / d.heads });
        for (const char *name : { "linear_q", "linear_k", "linear_v", "linear_out" })
            linear(std::string("self_attn.") + name, D, D);
        add(p + "self_attn.linear_pos.weight", { D, D }); // never has a bias
        norm("norm_feed_forward2");
        linear("feed_forward2.linear1", d.dFf(), D);
        linear("feed_forward2.linear2", D, d.dFf());
        norm("norm_out");
    }

    network = NetworkKind::decoder;
    add("decoder.prediction.embed.weight", { d.vocabulary + 1, H });
    for (int64_t l = 0; l < d.predLayers; ++l) {
        const std::string s = std::to_string(l);
        add("decoder.prediction.dec_rnn.lstm.weight_ih_l" + s, { 4 * H, H });
        add("decoder.prediction.dec_rnn.lstm.weight_hh_l" + s, { 4 * H, H });
        add("decoder.prediction.dec_rnn.lstm.bias_ih_l" + s, { 4 * H });
        add("decoder.prediction.dec_rnn.lstm.bias_hh_l" + s, { 4 * H });
    }

    network = NetworkKind::joint;
    add("joint.pred.weight", { d.jointHidden, H });
    add("joint.pred.bias", { d.jointHidden });
    add("joint.enc.weight", { d.jointHidden, D });
    add("joint.enc.bias", { d.jointHidden });
    add(d.jointOutputName() + ".weight", { d.jointOutputs(), d.jointHidden });
    add(d.jointOutputName() + ".bias", { d.jointOutputs() });
    return out;
}

namespace {

json feature(const char *name, std::vector<int64_t> shape, const char *type)
{
    return json { { "name", name }, { "shape", std::move(shape) }, { "type", type } };
}

} // namespace

json ParakeetLayout::inputs(NetworkKind kind, const ParakeetDims &d)
{
    switch (kind) {
    case NetworkKind::preprocessor:
        return json::array(
            { feature("audio_signal", { 1, -1 }, "float32"), feature("audio_length", { 1 }, "int32") });
    case NetworkKind::encoder:
        return json::array(
            { feature("mel", { 1, d.melBins, -1 }, "float32"), feature("mel_length", { 1 }, "int32") });
    case NetworkKind::decoder:
        return json::array({ feature("targets", { 1, 1 }, "int32"), feature("target_length", { 1 }, "int32"),
            feature("h_in", { d.predLayers, 1, d.predHidden }, "float32"),
            feature("c_in", { d.predLayers, 1, d.predHidden }, "float32") });
    case NetworkKind::joint:
        return json::array({ feature("encoder_step", { 1, d.dModel, 1 }, "float32"),
            feature("decoder_step", { 1, d.predHidden, 1 }, "float32") });
    }
    return json::array();
}

json ParakeetLayout::outputs(NetworkKind kind, const ParakeetDims &d)
{
    switch (kind) {
    case NetworkKind::preprocessor:
        return json::array(
            { feature("mel", { 1, d.melBins, -1 }, "float32"), feature("mel_length", { 1 }, "int32") });
    case NetworkKind::encoder:
        return json::array({ feature("encoder", { 1, d.dModel, -1 }, "float32"),
            feature("encoder_length", { 1 }, "int32") });
    case NetworkKind::decoder:
        return json::array({ feature("decoder", { 1, d.predHidden, 1 }, "float32"),
            feature("h_out", { d.predLayers, 1, d.predHidden }, "float32"),
            feature("c_out", { d.predLayers, 1, d.predHidden }, "float32") });
    case NetworkKind::joint:
        return json::array({ feature("token_id", { 1 }, "int32"), feature("token_prob", { 1 }, "float32"),
            feature("duration", { 1 }, "int32") });
    }
    return json::array();
}

bool ParakeetLayout::networkOf(const std::string &name, NetworkKind &kind)
{
    const std::string head = name.substr(0, name.find('.'));
    if (head == "preprocessor")
        kind = NetworkKind::preprocessor;
    else if (head == "encoder")
        kind = NetworkKind::encoder;
    else if (head == "decoder")
        kind = NetworkKind::decoder;
    else if (head == "joint")
        kind = NetworkKind::joint;
    else
        return false;
    return true;
}

} // namespace korvane
