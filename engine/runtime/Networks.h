// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/Model.h"
#include "engine/runtime/ModelFile.h"
#include "engine/support/Error.h"

#include <memory>

namespace korvane {

// The four networks of a transducer model folder, each built from its model file.
// Model::load reads the file's "kind" and calls one of these. Each is defined in the
// source file of its network (Preprocessor.cpp, Encoder.cpp, Decoder.cpp,
// JointDecision.cpp).
Result<std::shared_ptr<Model>> loadPreprocessor(
    std::shared_ptr<const ModelFile> file, const ModelConfiguration &configuration);
Result<std::shared_ptr<Model>> loadEncoder(
    std::shared_ptr<const ModelFile> file, const ModelConfiguration &configuration);
Result<std::shared_ptr<Model>> loadDecoder(
    std::shared_ptr<const ModelFile> file, const ModelConfiguration &configuration);
Result<std::shared_ptr<Model>> loadJointDecision(
    std::shared_ptr<const ModelFile> file, const ModelConfiguration &configuration);

} // namespace korvane
