// SPDX-License-Identifier: MIT
#pragma once

#include "engine/import/NemoConfig.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// The four networks of a model folder, in the order they run.
enum class NetworkKind { preprocessor, encoder, decoder, joint };

// "preprocessor", "encoder", "decoder", "joint": the metadata "kind" of the network's file.
const char *networkKindName(NetworkKind kind);
// "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc".
const char *networkFolderName(NetworkKind kind);

// One tensor of a NeMo Parakeet TDT state dict.
struct ExpectedTensor {
    std::string name; // checkpoint key
    std::vector<int64_t> shape;
    NetworkKind network = NetworkKind::encoder;
    bool ignored = false; // read by nobody (batch-norm step counters)
};

// Where every tensor of a Parakeet TDT checkpoint goes, with its shape for a config, and
// what each network's model file declares at its edges.
//
// Model files keep the checkpoint's tensor names, with one change: each conformer
// layer's BatchNorm is folded into its depthwise convolution, so the encoder file has
// "encoder.layers.{i}.conv.depthwise_conv.weight" [D, 1, K] and ".bias" [D] and no
// "conv.batch_norm.*" tensors.
class ParakeetLayout {
public:
    // The state dict of a config, in NeMo's order (725 tensors for v3).
    static std::vector<ExpectedTensor> checkpointTensors(const ParakeetDims &dims);
    // The metadata "inputs" and "outputs" of a network: arrays of {"name", "shape", "type"}.
    static nlohmann::json inputs(NetworkKind kind, const ParakeetDims &dims);
    static nlohmann::json outputs(NetworkKind kind, const ParakeetDims &dims);
    // The network a checkpoint key belongs to, by its first component.
    static bool networkOf(const std::string &name, NetworkKind &kind);
};

} // namespace korvane
