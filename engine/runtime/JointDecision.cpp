// SPDX-License-Identifier: MIT
#include "engine/runtime/Networks.h"

namespace korvane {

Result<std::shared_ptr<Model>> loadJointDecision(std::shared_ptr<const ModelFile> file,
                                                 const ModelConfiguration &)
{
    return Error{"ModelError", 0, "The JointDecision network is not available in this build: " + file->path().string()};
}

} // namespace korvane
