// SPDX-License-Identifier: MIT
#include "engine/import/ParakeetLayout.h"

#include "engine/runtime/Encoder.h"

namespace korvane {

using nlohmann::json;

// Maps each kind to the string stored as the network's metadata "kind"; the switch covers every
// enumerator, so the return after it is reached only by a value cast from outside the enum.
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
    // An empty name, not null, so callers can always build a string from the result.
    return "";
}

// The compiled-model folder each network lives in; the joint's folder is named for its decision
// outputs, not its kind.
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

namespace {

// The encoder's hyper-parameters that decide its tensors' shapes.
EncoderConfig encoderConfigOf(const ParakeetDims &d)
{
    // Only the fields that change tensor shapes are copied; the encoder table is built from this
    // config alone, so any dimension left out here would fall back to EncoderConfig's own
    // defaults.
    EncoderConfig config;
    config.featIn = d.melBins;
    config.layers = d.layers;
    config.dModel = d.dModel;
    config.heads = d.heads;
    config.ffExpansionFactor = d.ffExpansion;
    config.convKernelSize = d.convKernel;
    config.subsamplingFactor = d.subsamplingFactor;
    config.subsamplingChannels = d.subsamplingChannels;
    return config;
}

} // namespace

// Builds the list in checkpoint order by switching `network` between sections; every `add` tags
// its tensor with whatever network is current when it is called.
std::vector<ExpectedTensor> ParakeetLayout::checkpointTensors(const ParakeetDims &d)
{
    std::vector<ExpectedTensor> out;
    NetworkKind network = NetworkKind::preprocessor;
    // Captures `network` and `out` by reference, so changing `network` below retags every later
    // tensor without passing the kind each time.
    auto add = [&](std::string name, std::vector<int64_t> shape, bool ignored = false) {
        out.push_back({ std::move(name), std::move(shape), network, ignored });
    };
    // D and H are shorthands for the encoder width and the prediction network's hidden size, which
    // recur in the decoder and joint shapes.
    const int64_t D = d.dModel, H = d.predHidden;

    add("preprocessor.featurizer.window", { d.windowLength });
    // One filterbank row per mel bin over the one-sided spectrum: fftSize 512 gives 512 / 2 + 1 =
    // 257 columns, so the shape is {1, 128, 257} for the defaults.
    add("preprocessor.featurizer.fb", { 1, d.melBins, d.fftSize / 2 + 1 });

    // The encoder's tensors as the checkpoint holds them: its batch norms and step
    // counters too, and the layer biases when the config has them.
    network = NetworkKind::encoder;
    // The encoder's table is shared with the runtime, so this importer and the encoder agree on
    // names and shapes by construction.
    for (const auto &tensor : encoderTensorTable(encoderConfigOf(d))) {
        const EncoderTensorRole role = tensor.info->role;
        // Layer biases appear in the checkpoint only when the config sets useBias, so they are
        // dropped from the expected list otherwise.
        if (role == EncoderTensorRole::layerBias && !d.useBias)
            continue;
        // Counter tensors are still expected, so their presence and shape are checked, but they
        // are marked ignored.
        add(tensor.name, tensor.shape, role == EncoderTensorRole::counter);
    }

    network = NetworkKind::decoder;
    // One extra embedding row beyond the vocabulary, for the blank whose id is `vocabulary`: 8192
    // tokens give 8193 rows.
    add("decoder.prediction.embed.weight", { d.vocabulary + 1, H });
    // Each LSTM layer has four gate blocks stacked along the first axis, hence 4 * H rows; the
    // input weight is H wide because every layer, the first included, takes an H-wide input.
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
    // The output layer's key depends on jointDropout, and its rows are the tokens, the blank and
    // the durations: 8192 + 1 + 5 = 8198 for the defaults.
    add(d.jointOutputName() + ".weight", { d.jointOutputs(), d.jointHidden });
    add(d.jointOutputName() + ".bias", { d.jointOutputs() });
    return out;
}

namespace {

// One {"name", "shape", "type"} entry of a network's metadata inputs or outputs.
json feature(const char *name, std::vector<int64_t> shape, const char *type)
{
    return json { { "name", name }, { "shape", std::move(shape) }, { "type", type } };
}

} // namespace

// The -1 entries mark the one axis (the audio or frame count) that the dims do not fix; every
// other size comes from the config.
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
    // An empty array for a kind outside the enum, as in the other switches.
    return json::array();
}

// Each network's outputs feed the next network's inputs: the preprocessor's mel and mel_length
// match the encoder's inputs, and the decoder's h_out/c_out match its own h_in/c_in.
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
    // With no dot, find returns npos and substr takes the whole name, so a bare "encoder" also
    // matches.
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
    // `kind` is written only on success; on false it keeps whatever the caller passed in.
    return true;
}

} // namespace korvane
