// SPDX-License-Identifier: MIT
#include "engine/runtime/ModelError.h"
#include "engine/runtime/Networks.h"

namespace korvane {

Result<std::shared_ptr<Model>> loadJointDecision(std::shared_ptr<const ModelFile> file, const ModelConfiguration &)
{
    return ModelError::unavailableError("JointDecision", file->path());
}

} // namespace korvane
