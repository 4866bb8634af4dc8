// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// The hyper-parameters of a Parakeet TDT model that decide its tensor shapes, read from
// the NeMo model config (defaults are NeMo's where the config may omit a key).
struct ParakeetDims {
    int64_t sampleRate = 16000;
    int64_t melBins = 128; // preprocessor.features
    int64_t fftSize = 512; // preprocessor.n_fft
    int64_t windowLength = 400; // samples: window_size x sample_rate
    int64_t layers = 24; // encoder.n_layers
    int64_t dModel = 1024;
    int64_t heads = 8;
    int64_t ffExpansion = 4;
    int64_t convKernel = 9;
    int64_t subsamplingChannels = 256;
    int64_t subsamplingFactor = 8;
    bool useBias = false;
    int64_t vocabulary = 8192; // decoder.vocab_size; the blank is id vocabulary
    int64_t predHidden = 640;
    int64_t predLayers = 2;
    int64_t jointHidden = 640;
    bool jointDropout = true; // the joint's output layer is joint_net.2, else joint_net.1
    std::vector<int64_t> durations = { 0, 1, 2, 3, 4 };

    int64_t dFf() const { return dModel * ffExpansion; }
    // Mel bins left after the subsampling's stride-2 convolutions (128 -> 16).
    int64_t subsampledMels() const;
    int64_t subsamplingStages() const; // log2 of the factor
    int64_t jointOutputs() const { return vocabulary + 1 + static_cast<int64_t>(durations.size()); }
    std::string jointOutputName() const { return jointDropout ? "joint.joint_net.2" : "joint.joint_net.1"; }
};

// A NeMo model_config.yaml as JSON (the form the model files carry in their metadata),
// with the dimensions the importer needs. A config nested under a top-level "cfg" key
// is accepted.
class NemoConfig {
public:
    // label names the file in errors (ImportError invalidConfiguration for YAML that does
    // not parse, a missing section, or a value outside what the runtime models).
    static Result<NemoConfig> parse(const std::string &yamlText, const std::string &label);
    // A config from its JSON form (as built by the test-model generator).
    static Result<NemoConfig> fromJson(nlohmann::json root, const std::string &label);
    // The config of Parakeet TDT 0.6B v3 with the given dimensions in place of its own.
    static nlohmann::json parakeetJson(const ParakeetDims &dims);

    const nlohmann::json &root() const { return root_; }
    const ParakeetDims &dims() const { return dims_; }
    // The metadata "config" of each network: its section of the config; the joint's
    // also carries "durations" (from model_defaults.tdt_durations) and leaves out the
    // vocabulary list, which the vocabulary file holds.
    nlohmann::json preprocessorConfig() const;
    nlohmann::json encoderConfig() const;
    nlohmann::json decoderConfig() const;
    nlohmann::json jointConfig() const;

private:
    nlohmann::json root_;
    ParakeetDims dims_;
};

} // namespace korvane
