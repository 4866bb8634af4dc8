// SPDX-License-Identifier: MIT
#pragma once

#include "engine/models/AsrModelVersion.h"
#include "engine/models/AsrModelsError.h"
#include "engine/models/ModelCache.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/ModelConfiguration.h"
#include "engine/runtime/PredictionOptions.h"
#include "engine/support/Error.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace korvane {

// A loaded recogniser: its networks, the configuration they were loaded with, the
// vocabulary and the version. Immutable once returned; the models are shared by
// reference and the bundle may be copied and handed to other threads.
//
// The operations below take the model folder ("directory") but always work in the
// folder's parent joined with the version's folder name, so a folder with another last
// component is silently replaced by its correctly named sibling (loadFolder excepted).
// Relative paths are taken from the current folder; "folder/" is "folder".
struct AsrModels {
    std::shared_ptr<Model> encoder; // null for fused-frontend versions
    std::shared_ptr<Model> preprocessor;
    std::shared_ptr<Model> decoder;
    std::shared_ptr<Model> joint;
    std::shared_ptr<Model> ctcHead; // only ever set for tdtCtc110m
    ModelConfiguration configuration;
    std::map<int, std::string> vocabulary; // token id -> text piece
    AsrModelVersion version = AsrModelVersion::v3;

    AsrModels() = default;
    AsrModels(std::shared_ptr<Model> encoder, std::shared_ptr<Model> preprocessor,
        std::shared_ptr<Model> decoder, std::shared_ptr<Model> joint, std::shared_ptr<Model> ctcHead,
        ModelConfiguration configuration, std::map<int, std::string> vocabulary, AsrModelVersion version);

    // True when the encoder is a separate model (every version but tdtCtc110m).
    bool usesSplitFrontend() const;

    // ModelNames::ASR::requiredModels.
    static const std::set<std::string> &requiredModelNames();

    // --- Cache folders and presence ---------------------------------------------------

    // The v3 model folder: {data home}/Korvane/Models/parakeet-tdt-0.6b-v3.
    static std::filesystem::path defaultCacheDirectory();
    // The model folder of the version's repository.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    // True when every required model and the vocabulary exist in the version's folder
    // beside `directory`. Opens nothing: a damaged model still counts as present.
    static bool modelsExist(const std::filesystem::path &directory, AsrModelVersion version);
    // As above with the version read from the path's folder names (v3 by default).
    static bool modelsExist(const std::filesystem::path &directory);

    // --- Configurations ---------------------------------------------------------------

    // cpuAndNeuralEngine, low-precision accumulation allowed.
    static ModelConfiguration defaultConfiguration();
    // cpuOnly when the environment defines "CI", else cpuAndNeuralEngine; low-precision
    // accumulation = enableFP16.
    static ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    // Prediction options with no output backings.
    static PredictionOptions optimizedPredictionOptions();

    // --- Loading ----------------------------------------------------------------------

    // Loads the bundle from the version's folder beside `directory`; every model goes
    // through ModelCache::loadModels, which downloads missing files and repairs a
    // damaged folder once. Without a configuration defaultConfiguration() is used.
    static Result<AsrModels> load(const std::filesystem::path &directory,
        const std::optional<ModelConfiguration> &configuration = {},
        AsrModelVersion version = AsrModelVersion::v3, const DownloadProgressHandler &progressHandler = {},
        std::stop_token stop = {});
    // Loads the bundle from exactly `folder`, whatever its name: no download, no repair.
    // For a folder the user names on the command line.
    static Result<AsrModels> loadFolder(const std::filesystem::path &folder,
        const std::optional<ModelConfiguration> &configuration = {},
        AsrModelVersion version = AsrModelVersion::v3);
    // load() from defaultCacheDirectory(version).
    static Result<AsrModels> loadFromCache(const std::optional<ModelConfiguration> &configuration = {},
        AsrModelVersion version = AsrModelVersion::v3, const DownloadProgressHandler &progressHandler = {},
        std::stop_token stop = {});
    // load() of v3 from `directory`, or from defaultCacheDirectory() when none is given.
    static Result<AsrModels> loadWithAutoRecovery(const std::optional<std::filesystem::path> &directory = {},
        const std::optional<ModelConfiguration> &configuration = {},
        const DownloadProgressHandler &progressHandler = {}, std::stop_token stop = {});
    // download() without force, then load() from the folder it returns.
    static Result<AsrModels> downloadAndLoad(const std::optional<std::filesystem::path> &directory = {},
        const std::optional<ModelConfiguration> &configuration = {},
        AsrModelVersion version = AsrModelVersion::v3, const DownloadProgressHandler &progressHandler = {},
        std::stop_token stop = {});
    // Makes sure the version's models are in `directory` (default: the version's cache
    // folder) and load; with force a fresh copy is fetched and replaces the folder once it
    // has loaded (the folder stays when that fails). Returns the folder.
    static Result<std::filesystem::path> download(const std::optional<std::filesystem::path> &directory = {},
        bool force = false, AsrModelVersion version = AsrModelVersion::v3,
        const DownloadProgressHandler &progressHandler = {}, std::stop_token stop = {});

    // Whether this host can run the version's models. Our runtime computes on the
    // processor on every architecture, so this is true for every version.
    static Result<bool> isModelValid(AsrModelVersion version = AsrModelVersion::v3);

    // The vocabulary of the version's folder beside `directory` ("parakeet_vocab.json").
    static Result<std::map<int, std::string>> loadVocabulary(
        const std::filesystem::path &directory, AsrModelVersion version);
    // The vocabulary file itself.
    static Result<std::map<int, std::string>> loadVocabularyFile(const std::filesystem::path &file);
};

} // namespace korvane
