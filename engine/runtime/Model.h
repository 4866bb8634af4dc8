// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/ElementType.h"
#include "engine/runtime/FeatureProvider.h"
#include "engine/runtime/ModelConfiguration.h"
#include "engine/runtime/PredictionOptions.h"
#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

// One feature at a model's edge. A dimension of -1 is flexible.
struct FeatureDescription {
    std::string name;
    std::vector<int64_t> shape;
    ElementType type = ElementType::float32;
};

struct ModelDescription {
    std::string kind; // "preprocessor", "encoder", "decoder", "joint"
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
};

// A loaded network. Models are shared by reference and may be called from one thread
// at a time (the engine serialises its calls).
class Model {
public:
    virtual ~Model() = default;

    virtual const ModelDescription &description() const = 0;

    // Runs the network on named inputs and returns its named outputs. Outputs named in
    // options.outputBackings are written into those arrays (and returned as them).
    virtual Result<FeatureProvider> predict(
        const FeatureProvider &inputs, const PredictionOptions &options = {})
        = 0;

    // Like predict(), but sets the outputs in `outputs`, whose entries of the same names
    // are replaced in place. A step loop that passes the same provider each time, with
    // output backings, allocates nothing once its first steps are done (the decoder and
    // the joint work this way; by default the outputs of predict() are set one by one).
    virtual Result<void> predictInto(
        const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options = {});

    std::vector<std::string> inputNames() const;
    std::vector<std::string> outputNames() const;

    // Loads a model folder ("Encoder.mlmodelc" and the like). The folder must hold
    // "coremldata.bin"; its metadata names the network kind. Errors are ModelError.
    // An encoder stored in float that runs in int8 goes through the int8 form kept in
    // QuantizedEncoderCache's process folder, when one is set.
    static Result<std::shared_ptr<Model>> load(
        const std::filesystem::path &folder, const ModelConfiguration &configuration = {});

protected:
    // predict() for networks that implement predictInto(): the outputs in a new provider.
    Result<FeatureProvider> predictIntoNew(const FeatureProvider &inputs, const PredictionOptions &options);
};

} // namespace korvane
