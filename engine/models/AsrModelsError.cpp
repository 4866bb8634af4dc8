// SPDX-License-Identifier: MIT
#include "engine/models/AsrModelsError.h"

namespace korvane {

// Builds the error from the repository name, quoted, and the folder as the path's native string;
// its code is modelNotFoundCode, the first case of Code.
Error AsrModelsError::modelNotFound(const std::string &name, const std::filesystem::path &location)
{
    return { domain, modelNotFoundCode, "ASR model '" + name + "' not found at: " + location.string() };
}

Error AsrModelsError::downloadFailed(const std::string &message)
{
    return { domain, downloadFailedCode, "Failed to download ASR models: " + message };
}

Error AsrModelsError::loadingFailed(const std::string &message)
{
    return { domain, loadingFailedCode, "Failed to load ASR models: " + message };
}

Error AsrModelsError::modelCompilationFailed(const std::string &message)
{
    // The only text here that ends with advice; it follows the caller's message after a full stop.
    return { domain, modelCompilationFailedCode,
        "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading." };
}

} // namespace korvane
