// SPDX-License-Identifier: MIT
#include "engine/models/AsrModels.h"

#include "engine/models/MLModelConfigurationUtils.h"
#include "engine/models/ModelNames.h"
#include "engine/runtime/Encoder.h"
#include "engine/runtime/ModelError.h"
#include "engine/support/AppLogger.h"
#include "engine/support/FileError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Built once, on first use, as a function-local static, and shared by every function in this file.
const AppLogger &logger()
{
    static const AppLogger instance("AsrModels");
    return instance;
}

// A model file paired with the compute units to load it with. Lists of these drive the loop in
// loadFolder and the warm-up loads in download.
struct ModelSpec {
    std::string fileName;
    ComputeUnits computeUnits;
};

// A network loaded straight from folder with the configuration's explicit precision
// (ModelCache's loads take the automatic one).
Result<std::shared_ptr<Model>> loadWithPrecision(
    const fs::path &folder, const std::string &fileName, const ModelConfiguration &config)
{
    // Starts from the defaults for the requested units and copies only the precision across, so no
    // other field of config reaches the load.
    ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(config.computeUnits);
    configuration.precision = config.precision;
    return Model::load(folder / fileName, configuration);
}

// The version's folder beside `directory`: every operation works there, whatever the
// last component of `directory` is.
fs::path versionFolder(const fs::path &directory, AsrModelVersion version)
{
    // resolvedPath followed by parent_path gives the models root. For example, /m/anything with v3
    // yields /m/parakeet-tdt-0.6b-v3.
    return ModelCache::resolvedPath(directory).parent_path() / version.folderName();
}

// A decimal integer with an optional sign and nothing else, within the 64-bit range.
std::optional<int64_t> parseTokenId(const std::string &text)
{
    // Skips a single leading sign. Empty text or a lone sign leaves no digits and is refused.
    size_t digitsAt = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (digitsAt == text.size()) {
        return std::nullopt;
    }
    // Checking every character before strtoll rejects what strtoll alone would accept or partly
    // read: "+12" passes, while " 12" and "1e3" are refused.
    for (size_t i = digitsAt; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    // errno is cleared because strtoll sets it only on failure. A text such as 9223372036854775808
    // overflows, sets ERANGE and is refused.
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

} // namespace

AsrModels::AsrModels(std::shared_ptr<Model> encoder, std::shared_ptr<Model> preprocessor,
    std::shared_ptr<Model> decoder, std::shared_ptr<Model> joint, std::shared_ptr<Model> ctcHead,
    ModelConfiguration configuration, std::map<int, std::string> vocabulary, AsrModelVersion version)
    : encoder(std::move(encoder))
    , preprocessor(std::move(preprocessor))
    , decoder(std::move(decoder))
    , joint(std::move(joint))
    , ctcHead(std::move(ctcHead))
    , configuration(configuration)
    , vocabulary(std::move(vocabulary))
    , version(version)
{
}

bool AsrModels::usesSplitFrontend() const
{
    // Only tdtCtc110m keeps the encoder inside the preprocessor, which matches the one row in the
    // version table with hasFusedEncoder set.
    return version != AsrModelVersion::tdtCtc110m;
}

const std::set<std::string> &AsrModels::requiredModelNames()
{
    return ModelNames::ASR::requiredModels;
}

// --- Cache folders and presence ----------------------------------------------------------

fs::path AsrModels::defaultCacheDirectory()
{
    // Always the v3 repository (Repo::parakeet), whatever version is loaded from it later.
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeet);
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version)
{
    return MLModelConfigurationUtils::defaultModelsDirectory(version.repo());
}

bool AsrModels::modelsExist(const fs::path &directory, AsrModelVersion version)
{
    // tdtCtc110m has no separate encoder, so it is checked against the fused list of names.
    const auto &required = version == AsrModelVersion::tdtCtc110m ? ModelNames::ASR::requiredModelsFused
                                                                  : ModelNames::ASR::requiredModels;
    const fs::path folder = versionFolder(directory, version);
    // Errors from exists are swallowed, so a path that cannot be examined counts as absent.
    std::error_code ignored;
    for (const auto &name : required) {
        if (!fs::exists(folder / name, ignored)) {
            return false;
        }
    }
    // The vocabulary file must exist as well. Only presence is tested here and nothing is opened.
    return fs::exists(folder / ModelNames::ASR::vocabularyFile, ignored);
}

bool AsrModels::modelsExist(const fs::path &directory)
{
    std::string path = directory.string();
    // Lower-cases the whole path so that matching the folder names below ignores case.
    std::transform(path.begin(), path.end(), path.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // v3 is the fallback for any path that contains neither folder name below, including paths to
    // other versions' folders.
    AsrModelVersion version = AsrModelVersion::v3;
    // The 110m name is tested first, so a path containing both names selects tdtCtc110m.
    if (path.find("parakeet-tdt-ctc-110m") != std::string::npos) {
        version = AsrModelVersion::tdtCtc110m;
    } else if (path.find("parakeet-tdt-0.6b-v2") != std::string::npos) {
        version = AsrModelVersion::v2;
    }
    return modelsExist(directory, version);
}

// --- Configurations ----------------------------------------------------------------------

ModelConfiguration AsrModels::defaultConfiguration()
{
    // Unlike optimizedConfiguration, this starts from MLModelConfigurationUtils defaults, so its
    // other fields come from there.
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16)
{
    ModelConfiguration configuration;
    // Only the presence of CI is checked: any value, even an empty one, switches to CPU only.
    configuration.computeUnits = std::getenv("CI") ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

PredictionOptions AsrModels::optimizedPredictionOptions()
{
    return PredictionOptions {};
}

Result<bool> AsrModels::isModelValid(AsrModelVersion)
{
    // Answers true for every version without inspecting the host or any file.
    return true;
}

// --- Loading -----------------------------------------------------------------------------

Result<std::map<int, std::string>> AsrModels::loadVocabulary(
    const fs::path &directory, AsrModelVersion version)
{
    // The file is looked for in the version folder beside directory, not in directory itself.
    return loadVocabularyFile(versionFolder(directory, version) / ModelNames::ASR::vocabularyFile);
}

Result<std::map<int, std::string>> AsrModels::loadVocabularyFile(const fs::path &file)
{
    std::error_code ignored;
    // A missing file is reported as modelNotFound rather than as a parsing failure, so callers can
    // tell the two cases apart.
    if (!fs::exists(file, ignored)) {
        logger().warning("Vocabulary file not found at " + file.string()
            + ". Please ensure the vocab file is downloaded with the models.");
        return AsrModelsError::modelNotFound(ModelNames::ASR::vocabularyFile, file);
    }
    // Logs the detailed reason but returns the same generic loadingFailed message for every read
    // or parse problem.
    const auto parsingFailed = [&](const std::string &reason) -> Error {
        logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + reason);
        return AsrModelsError::loadingFailed("Vocabulary parsing failed");
    };

    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    // Reads the whole file in binary mode so the JSON parser sees the bytes unchanged.
    contents << in.rdbuf();
    // A file that exists but cannot be opened leaves in failed and is caught here. An empty file
    // passes this check and then fails in the parser.
    if (!in || in.bad()) {
        return parsingFailed("The file couldn't be read.");
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(contents.str());
    } catch (const nlohmann::json::parse_error &error) {
        return parsingFailed(
            std::string("The data couldn't be read because it isn't in the correct format. (") + error.what()
            + ")");
    }

    std::map<int, std::string> vocabulary;
    const auto unexpectedFormat
        = [] { return AsrModelsError::loadingFailed("Vocabulary file has unexpected format"); };
    // Two layouts are accepted. In an array the position is the id, so ["a","b"] gives {0:"a",
    // 1:"b"}. In an object the keys are decimal id strings.
    if (document.is_array()) {
        for (size_t i = 0; i < document.size(); ++i) {
            // A single non-string entry rejects the whole file. Positions past INT_MAX cannot
            // become int ids.
            if (!document[i].is_string() || i > static_cast<size_t>(INT_MAX)) {
                return unexpectedFormat();
            }
            vocabulary[static_cast<int>(i)] = document[i].get<std::string>();
        }
    } else if (document.is_object()) {
        // Keys that parse to the same id, such as "7" and "+7", write the same map entry, so the
        // one visited later in iteration wins.
        for (const auto &[name, value] : document.items()) {
            if (!value.is_string()) {
                return unexpectedFormat();
            }
            const auto id = parseTokenId(name);
            // Token ids beyond the int range cannot name a token of any model.
            if (!id || *id < INT_MIN || *id > INT_MAX) {
                // Keys that are not integers at all are skipped in the same way instead of
                // rejecting the file.
                continue;
            }
            vocabulary[static_cast<int>(*id)] = value.get<std::string>();
        }
    } else {
        return unexpectedFormat();
    }
    // The logged count is the number of distinct ids kept, after any skipped or merged keys.
    logger().info(
        "Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

namespace {

// What every step of AsrModels::load needs: where the version's folder lives, the
// configuration, and the progress and stop of the whole load.
struct LoadContext {
    // The parent of the resolved directory. Both the version folders and the local CTC head folder
    // are looked for below it.
    fs::path modelsRoot;
    Repo repo;
    ModelConfiguration config;
    // Held by reference, so a context must not outlive the handler that was passed to load.
    const DownloadProgressHandler &progressHandler;
    std::stop_token stop;

    // The folder of the context's repository, the same path versionFolder gives for the version
    // being loaded.
    fs::path folder() const { return modelsRoot / repo.folderName(); }
};

// The networks in front of the decoder: the preprocessor, and the encoder for every
// version but tdtCtc110m (whose preprocessor encodes too).
struct Frontend {
    std::shared_ptr<Model> preprocessor;
    std::shared_ptr<Model> encoder;
};

// Loaded together through a single ModelCache::loadModels call.
struct DecoderAndJoint {
    std::shared_ptr<Model> decoder;
    std::shared_ptr<Model> joint;
};

// A precision the folder's weights or the processor cannot give is the caller's choice,
// not damage: refused here, before a failed load could clear the cache.
Result<void> refuseUnavailablePrecision(const LoadContext &context)
{
    // The automatic precision is always accepted. Only an explicit precision is checked against
    // how the encoder's weights are stored.
    if (context.config.precision == ComputePrecision::automatic) {
        return {};
    }
    // Reads the encoder's coremldata.bin to learn its stored weight type. If the file cannot be
    // opened, for example for the fused version that has no encoder file, the check is skipped.
    const fs::path encoderFile = context.folder() / ModelNames::ASR::encoderFile / "coremldata.bin";
    if (auto file = ModelFile::open(encoderFile)) {
        // chooseEncoderPrecision fails when the requested precision cannot be produced from that
        // stored type, and its description becomes the configuration error.
        if (auto chosen = chooseEncoderPrecision(context.config, encoderStoredType(**file)); !chosen) {
            return ModelError::invalidConfigurationError(encoderFile, chosen.error().description);
        }
    }
    return {};
}

// One network of the front end. An encoder with an explicit precision loads straight
// from the folder, which is in place once the preprocessor has loaded; everything else
// goes through ModelCache::loadModels (download, one repair). Null when the load
// returned no such model.
Result<std::shared_ptr<Model>> loadFrontendNetwork(const LoadContext &context, const ModelSpec &spec)
{
    // This path bypasses ModelCache, so the encoder gets no download or repair. That is why
    // loadFrontend loads the preprocessor through the cache first.
    if (spec.fileName == ModelNames::ASR::encoderFile
        && context.config.precision != ComputePrecision::automatic) {
        return loadWithPrecision(context.folder(), spec.fileName, context.config);
    }
    // Loads one file through the cache with the spec's own compute units.
    auto loaded = ModelCache::loadModels(context.repo, { spec.fileName }, context.modelsRoot,
        spec.computeUnits, std::nullopt, context.progressHandler, context.stop);
    if (!loaded) {
        return loaded.error();
    }
    const auto found = loaded->find(spec.fileName);
    // A missing entry is not an error here. loadFrontend turns a null network into loadingFailed.
    if (found == loaded->end()) {
        return std::shared_ptr<Model> {};
    }
    logger().info("Loaded " + spec.fileName + " with compute units: " + computeUnitsName(spec.computeUnits));
    return found->second;
}

Result<Frontend> loadFrontend(const LoadContext &context, AsrModelVersion version)
{
    const bool fused = version == AsrModelVersion::tdtCtc110m;
    // The mel front end is small and precision-sensitive: always exact on the CPU
    // (the fused one carries the encoder, so it takes the configured units).
    auto preprocessor = loadFrontendNetwork(context,
        { ModelNames::ASR::preprocessorFile, fused ? context.config.computeUnits : ComputeUnits::cpuOnly });
    if (!preprocessor) {
        return preprocessor.error();
    }
    // The encoder stays null for the fused version.
    Frontend frontend { *preprocessor, nullptr };
    if (!fused) {
        auto encoder
            = loadFrontendNetwork(context, { ModelNames::ASR::encoderFile, context.config.computeUnits });
        if (!encoder) {
            return encoder.error();
        }
        frontend.encoder = *encoder;
    }
    // The null checks come after both loads, so a real load error is returned in preference to
    // these generic messages.
    if (!frontend.preprocessor) {
        return AsrModelsError::loadingFailed("Failed to load preprocessor model");
    }
    if (!fused && !frontend.encoder) {
        return AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
    return frontend;
}

Result<DecoderAndJoint> loadDecoderAndJoint(const LoadContext &context)
{
    // Both files share the configured compute units, unlike the preprocessor, which may be pinned
    // to the CPU.
    auto loaded = ModelCache::loadModels(context.repo,
        { ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile }, context.modelsRoot,
        context.config.computeUnits, std::nullopt, context.progressHandler, context.stop);
    if (!loaded) {
        return loaded.error();
    }
    const auto decoder = loaded->find(ModelNames::ASR::decoderFile);
    const auto joint = loaded->find(ModelNames::ASR::jointFile);
    // Either entry missing from the returned map fails the load.
    if (decoder == loaded->end() || joint == loaded->end()) {
        return AsrModelsError::loadingFailed("Failed to load decoder or joint model");
    }
    return DecoderAndJoint { decoder->second, joint->second };
}

// The optional CTC head of tdtCtc110m: from a local folder when there is one, else from
// its repository. A head that fails to load is logged and left out.
std::shared_ptr<Model> loadCtcHead(const LoadContext &context)
{
    // The head's folder name is fixed rather than taken from version.folderName(), and it is
    // looked for directly under the models root.
    const fs::path localHead = context.modelsRoot / "parakeet-tdt-ctc-110m" / ModelNames::ASR::ctcHeadFile;
    std::error_code ignored;
    if (fs::exists(localHead, ignored)) {
        // A fresh configuration, so only the compute units carry over from the load's
        // configuration.
        ModelConfiguration headConfiguration;
        headConfiguration.computeUnits = context.config.computeUnits;
        // Loaded straight from the local path, with no download or repair.
        auto head = ModelCache::createModel(localHead, headConfiguration);
        if (!head) {
            logger().warning("CTC head model found but failed to load: " + localHead.string());
            return nullptr;
        }
        logger().info("[Beta] Loaded CTC head model from local directory");
        return std::move(head.value());
    }
    // Fetched from the head's own repository, Repo::parakeetCtc110m, not from the version's
    // repository.
    auto head = ModelCache::loadModels(Repo::parakeetCtc110m, { ModelNames::ASR::ctcHeadFile },
        context.modelsRoot, context.config.computeUnits, std::nullopt, context.progressHandler, context.stop);
    // A failure is only logged and the bundle is built without a head.
    if (!head) {
        logger().warning("CTC head model not available: " + head.error().description);
        return nullptr;
    }
    logger().info("[Beta] Loaded CTC head model from its repository");
    const auto found = head->find(ModelNames::ASR::ctcHeadFile);
    // Even a successful load can lack the entry, which gives a null head.
    return found != head->end() ? found->second : nullptr;
}

} // namespace

Result<AsrModels> AsrModels::load(const fs::path &directory,
    const std::optional<ModelConfiguration> &configuration, AsrModelVersion version,
    const DownloadProgressHandler &progressHandler, std::stop_token stop)
{
    logger().info("Loading ASR models from: " + directory.string());
    // The models root, repository, configuration, progress handler and stop token are fixed once
    // here for every step. Without a configuration the default one is used.
    const LoadContext context { ModelCache::resolvedPath(directory).parent_path(), version.repo(),
        configuration.value_or(defaultConfiguration()), progressHandler, std::move(stop) };

    // Checked before any network loads, so an unusable explicit precision fails before ModelCache
    // touches the folder.
    if (auto refused = refuseUnavailablePrecision(context); !refused) {
        return refused.error();
    }
    // Steps run in this order and the first failure is returned. Networks loaded by earlier steps
    // are simply released.
    auto frontend = loadFrontend(context, version);
    if (!frontend) {
        return frontend.error();
    }
    auto decoderAndJoint = loadDecoderAndJoint(context);
    if (!decoderAndJoint) {
        return decoderAndJoint.error();
    }
    std::shared_ptr<Model> ctcHead;
    // The CTC head is tried only for tdtCtc110m, and its absence never fails the load.
    if (version == AsrModelVersion::tdtCtc110m) {
        ctcHead = loadCtcHead(context);
    }
    // Read last, from the version folder beside directory. A missing or malformed vocabulary fails
    // the whole load.
    auto vocabulary = loadVocabulary(directory, version);
    if (!vocabulary) {
        return vocabulary.error();
    }
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return AsrModels(std::move(frontend->encoder), std::move(frontend->preprocessor),
        std::move(decoderAndJoint->decoder), std::move(decoderAndJoint->joint), std::move(ctcHead),
        context.config, std::move(vocabulary.value()), version);
}

Result<AsrModels> AsrModels::loadFolder(
    const fs::path &folder, const std::optional<ModelConfiguration> &configuration, AsrModelVersion version)
{
    // Resolved once and used as it is. Unlike load, no correctly named sibling folder is
    // substituted.
    const fs::path exact = ModelCache::resolvedPath(folder);
    logger().info("Loading ASR models from: " + exact.string());
    const ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const bool fused = version == AsrModelVersion::tdtCtc110m;
    std::vector<ModelSpec> specs;
    // Same unit choice as loadFrontend: the split preprocessor stays on the CPU, and the fused one
    // uses the configured units.
    specs.push_back(
        { ModelNames::ASR::preprocessorFile, fused ? config.computeUnits : ComputeUnits::cpuOnly });
    if (!fused) {
        specs.push_back({ ModelNames::ASR::encoderFile, config.computeUnits });
    }
    specs.push_back({ ModelNames::ASR::decoderFile, config.computeUnits });
    specs.push_back({ ModelNames::ASR::jointFile, config.computeUnits });
    std::map<std::string, std::shared_ptr<Model>> models;
    for (const auto &spec : specs) {
        // An explicit precision for the encoder takes the direct path, as in loadFrontendNetwork.
        if (spec.fileName == ModelNames::ASR::encoderFile
            && config.precision != ComputePrecision::automatic) {
            auto encoder = loadWithPrecision(exact, spec.fileName, config);
            if (!encoder) {
                return encoder.error();
            }
            models[spec.fileName] = *encoder;
            continue;
        }
        // A folder-only load: a missing or damaged file returns an error and is never fetched.
        auto loaded = ModelCache::loadModelsFromFolder(exact, { spec.fileName }, spec.computeUnits);
        if (!loaded) {
            return loaded.error();
        }
        // at throws std::out_of_range if the returned map lacks the file, instead of storing null.
        models[spec.fileName] = loaded->at(spec.fileName);
    }
    // The vocabulary of this very folder, whatever its name.
    auto vocabulary = loadVocabularyFile(exact / ModelNames::ASR::vocabularyFile);
    if (!vocabulary) {
        return vocabulary.error();
    }
    // For the fused version the encoder stays null and no encoder entry is read.
    std::shared_ptr<Model> encoder;
    if (!fused) {
        encoder = models[ModelNames::ASR::encoderFile];
    }
    // The CTC head is never loaded on this path, even for tdtCtc110m.
    return AsrModels(std::move(encoder), models[ModelNames::ASR::preprocessorFile],
        models[ModelNames::ASR::decoderFile], models[ModelNames::ASR::jointFile], nullptr, config,
        std::move(vocabulary.value()), version);
}

Result<AsrModels> AsrModels::loadFromCache(const std::optional<ModelConfiguration> &configuration,
    AsrModelVersion version, const DownloadProgressHandler &progressHandler, std::stop_token stop)
{
    // The directory comes from the version's repository, so each version loads from its own cache
    // folder.
    return load(defaultCacheDirectory(version), configuration, version, progressHandler, std::move(stop));
}

Result<AsrModels> AsrModels::loadWithAutoRecovery(const std::optional<fs::path> &directory,
    const std::optional<ModelConfiguration> &configuration, const DownloadProgressHandler &progressHandler,
    std::stop_token stop)
{
    // Always v3, whatever the given directory actually holds.
    return load(directory.value_or(defaultCacheDirectory()), configuration, AsrModelVersion::v3,
        progressHandler, std::move(stop));
}

Result<AsrModels> AsrModels::downloadAndLoad(const std::optional<fs::path> &directory,
    const std::optional<ModelConfiguration> &configuration, AsrModelVersion version,
    const DownloadProgressHandler &progressHandler, std::stop_token stop)
{
    // Without force, download returns at once when modelsExist finds every file, so load may still
    // meet damaged files and repair them.
    auto folder = download(directory, false, version, progressHandler, stop);
    if (!folder) {
        return folder.error();
    }
    return load(*folder, configuration, version, progressHandler, std::move(stop));
}

Result<fs::path> AsrModels::download(const std::optional<fs::path> &directory, bool force,
    AsrModelVersion version, const DownloadProgressHandler &progressHandler, std::stop_token stop)
{
    const fs::path folder = directory.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + folder.string());
    // The models root that refreshRepo and loadModels work under, derived the same way as in
    // versionFolder.
    const fs::path modelsRoot = ModelCache::resolvedPath(folder).parent_path();
    // Download loads always use the default units, whatever configuration is later used to load.
    const ComputeUnits units = defaultConfiguration().computeUnits;

    if (force) {
        // Replace the folder the models live in (the version's folder beside `folder`),
        // never whatever else the caller named: a models root or a home directory
        // passed by mistake must survive. The old folder goes only once the new one
        // has loaded.
        const fs::path modelFolder = versionFolder(folder, version);
        std::error_code error;
        // symlink_status makes a dangling symbolic link count as an existing folder, so it is
        // refreshed rather than treated as absent.
        if (fs::exists(fs::symlink_status(modelFolder, error))) {
            const auto &names = version == AsrModelVersion::tdtCtc110m ? ModelNames::ASR::requiredModelsFused
                                                                       : ModelNames::ASR::requiredModels;
            // Passes the same required list that modelsExist checks for this version.
            auto refreshed = ModelCache::refreshRepo(version.repo(), modelsRoot,
                std::vector<std::string>(names.begin(), names.end()), units, std::nullopt, progressHandler,
                stop);
            if (!refreshed) {
                return refreshed.error();
            }
            logger().info("Successfully downloaded ASR models");
            return folder;
        }
    } else if (modelsExist(folder, version)) {
        logger().info("ASR models already present at: " + folder.string());
        return folder;
    }

    // Reached when force finds no existing folder, or when files are missing without force. Each
    // listed model is loaded through ModelCache, which downloads what is absent.
    std::vector<ModelSpec> warmUp;
    if (version == AsrModelVersion::tdtCtc110m) {
        warmUp = { { ModelNames::ASR::preprocessorFile, units }, { ModelNames::ASR::decoderFile, units },
            { ModelNames::ASR::jointFile, units } };
    } else {
        warmUp = { { ModelNames::ASR::preprocessorFile, ComputeUnits::cpuOnly },
            { ModelNames::ASR::encoderFile, units }, { ModelNames::ASR::decoderFile, units },
            { ModelNames::ASR::jointFile, units } };
    }
    // The first model that fails stops the loop, and files fetched before it stay in place.
    for (const auto &spec : warmUp) {
        // Loads once to prove the files usable; the model itself is dropped.
        auto loaded = ModelCache::loadModels(version.repo(), { spec.fileName }, modelsRoot, spec.computeUnits,
            std::nullopt, progressHandler, stop);
        if (!loaded) {
            return loaded.error();
        }
    }
    logger().info("Successfully downloaded ASR models");
    // Returns the folder as given, not the version folder the files were placed in.
    return folder;
}

} // namespace korvane
