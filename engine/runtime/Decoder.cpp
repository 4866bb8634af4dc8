// SPDX-License-Identifier: MIT
#include "engine/runtime/Networks.h"

namespace korvane {

Result<std::shared_ptr<Model>> loadDecoder(std::shared_ptr<const ModelFile> file, const ModelConfiguration &)
{
    return Error{"ModelError", 0, "The Decoder network is not available in this build: " + file->path().string()};
}

} // namespace korvane
