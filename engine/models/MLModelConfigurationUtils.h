// SPDX-License-Identifier: MIT
#pragma once

#include "engine/models/Repo.h"
#include "engine/runtime/ModelConfiguration.h"

#include <filesystem>
#include <optional>

namespace korvane {

// Where models live on disk and how a per-model configuration is built.
struct MLModelConfigurationUtils {
    // The per-user data directory: $XDG_DATA_HOME when it is an absolute path, else
    // ~/.local/share (home from $HOME, else the password database). Empty when no home
    // can be found.
    static std::optional<std::filesystem::path> applicationSupportDirectory();

    // The user's home directory ($HOME, else the password database), if any.
    static std::optional<std::filesystem::path> homeDirectory();

    // The models root {data home}/Korvane/Models without a repository, else the
    // repository's folder below it. Only joins paths; creates nothing. Without any data
    // home the system's temporary directory stands in for it.
    static std::filesystem::path defaultModelsDirectory(const std::optional<Repo> &repo = std::nullopt);

    // A configuration with the given compute units and low-precision accumulation on.
    static ModelConfiguration defaultConfiguration(ComputeUnits computeUnits);
};

} // namespace korvane
