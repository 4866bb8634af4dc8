// SPDX-License-Identifier: MIT
#include "engine/models/MLModelConfigurationUtils.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace korvane {

// An empty HOME counts as unset, so the password-database entry for the real user id is tried
// next, and its pw_dir must be non-empty too; the path is built at once from that entry.
std::optional<std::filesystem::path> MLModelConfigurationUtils::homeDirectory()
{
    if (const char *home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home);
    }
    if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> MLModelConfigurationUtils::applicationSupportDirectory()
{
    // Relative values of XDG_DATA_HOME are invalid and must be ignored.
    if (const char *data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return std::filesystem::path(data);
    }
    // Reached when XDG_DATA_HOME is unset, empty or relative; with HOME=/u the result is
    // /u/.local/share.
    if (auto home = homeDirectory()) {
        return *home / ".local" / "share";
    }
    return std::nullopt;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(const std::optional<Repo> &repo)
{
    std::filesystem::path base;
    if (auto support = applicationSupportDirectory()) {
        base = *support;
    } else {
        // The error_code overload of temp_directory_path reports failure instead of throwing, and
        // "/tmp" then stands in, so this function always yields some path.
        std::error_code error;
        base = std::filesystem::temp_directory_path(error);
        if (error) {
            base = "/tmp";
        }
    }
    // With XDG_DATA_HOME=/d this gives /d/Korvane/Models, and with a repo,
    // /d/Korvane/Models/{repo.folderName()}.
    std::filesystem::path root = base / "Korvane" / "Models";
    if (repo) {
        return root / repo->folderName();
    }
    return root;
}

ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(ComputeUnits computeUnits)
{
    ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

} // namespace korvane
