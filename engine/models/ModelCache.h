// SPDX-License-Identifier: MIT
#pragma once

#include "engine/models/DownloadProgress.h"
#include "engine/models/Repo.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/ModelConfiguration.h"
#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace korvane {

// The local model cache: loading named models from it, fetching a repository that is
// missing (RepoDownload, or CheckpointDownload for the v3 models) and repairing a damaged
// folder once with a fresh copy, and clearing it. All operations are synchronous; the
// ones that talk to the network stop early, with a cancellation error, once `stop` is
// requested.
class ModelCache {
public:
    using ProgressHandler = DownloadProgressHandler;

    // How a model folder becomes a model. Model::load unless replaced (tools and tests
    // that run without the real networks replace it).
    using ModelLoader = std::function<Result<std::shared_ptr<Model>>(
        const std::filesystem::path &folder, const ModelConfiguration &configuration)>;
    static void setModelLoader(ModelLoader loader);
    static Result<std::shared_ptr<Model>> createModel(
        const std::filesystem::path &folder, const ModelConfiguration &configuration);

    // Loads the named model folders of `repo` from modelsRoot / repo.folderName(),
    // fetching the repository first when a required file is missing (the v3 models from
    // their checkpoint). When that attempt fails on a folder that was already there, the
    // folder is repaired with refreshRepo; it is never deleted before a fresh copy has
    // loaded. When there was no folder, the attempt runs once more.
    static Result<std::map<std::string, std::shared_ptr<Model>>> loadModels(Repo repo,
        const std::vector<std::string> &modelNames, const std::filesystem::path &modelsRoot,
        ComputeUnits computeUnits, const std::optional<std::string> &variant = {},
        const ProgressHandler &progressHandler = {}, std::stop_token stop = {});

    // Loads the named models from exactly `folder`: no download, no repair.
    static Result<std::map<std::string, std::shared_ptr<Model>>> loadModelsFromFolder(
        const std::filesystem::path &folder, const std::vector<std::string> &modelNames,
        ComputeUnits computeUnits, const ProgressHandler &progressHandler = {}, std::stop_token stop = {});

    // Replaces modelsRoot / repo.folderName() with a fresh copy: fetched into a hidden
    // sibling, the named models loaded from it once, then swapped into place. On any
    // failure the folder there stays as it was.
    static Result<void> refreshRepo(Repo repo, const std::filesystem::path &modelsRoot,
        const std::vector<std::string> &modelNames, ComputeUnits computeUnits,
        const std::optional<std::string> &variant = {}, const ProgressHandler &progressHandler = {},
        std::stop_token stop = {});

    // The absolute, normalised form of a folder path; a trailing "/" names the same folder.
    static std::filesystem::path resolvedPath(const std::filesystem::path &path);

    // The error of a load that found no models and could not fetch them: for the v3
    // models it says how to get them.
    static Error noModelError(Repo repo, const std::filesystem::path &folder, const Error &cause);
    // The error of a repair that found no fresh copy: what is damaged and how to restore it.
    static Error damagedFolderError(
        Repo repo, const std::filesystem::path &folder, const Error &damage, const Error &cause);

    // Deletes modelsRoot / repo.folderName() (and the partial download of the v3
    // checkpoint); never fails.
    static void clearModelCache(Repo repo, const std::filesystem::path &modelsRoot);
    // Deletes {data home}/Korvane/Models and ~/.cache/korvane/Models; never fails.
    static void clearAllModelCaches();
};

} // namespace korvane
