// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <filesystem>
#include <string>

namespace korvane {

// Errors of loading and downloading a recogniser bundle. Each factory returns an
// Error with domain "AsrModelsError", the case's index as code and the fixed text.
struct AsrModelsError {
    static constexpr const char *domain = "AsrModelsError";
    enum Code { modelNotFoundCode, downloadFailedCode, loadingFailedCode, modelCompilationFailedCode };

    // "ASR model '{name}' not found at: {path}"
    static Error modelNotFound(const std::string &name, const std::filesystem::path &location);
    // "Failed to download ASR models: {message}"
    static Error downloadFailed(const std::string &message);
    // "Failed to load ASR models: {message}"
    static Error loadingFailed(const std::string &message);
    // "Failed to compile ASR models: {message}. Try deleting the models and re-downloading."
    static Error modelCompilationFailed(const std::string &message);
};

} // namespace korvane
