// SPDX-License-Identifier: MIT
#include "engine/models/ModelCache.h"

#include "engine/import/ImportError.h"
#include "engine/models/CheckpointDownload.h"
#include "engine/models/DownloadLog.h"
#include "engine/models/HubDownloadError.h"
#include "engine/models/MLModelConfigurationUtils.h"
#include "engine/models/ModelNames.h"
#include "engine/models/RepoDownload.h"
#include "engine/support/FileError.h"
#include "engine/support/FolderReplacement.h"
#include "engine/support/SystemInfo.h"
#include "engine/support/SystemInfoReporter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// setModelLoader writes customLoader and createModel copies it, both under loaderMutex; an empty
// function means Model::load is used.
std::mutex loaderMutex;
ModelCache::ModelLoader customLoader;

void report(const DownloadProgressHandler &handler, double fraction, DownloadPhase phase)
{
    if (handler) {
        handler(DownloadProgress { fraction, std::move(phase) });
    }
}

Error fileSystemError(const std::error_code &error, const std::string &operation, const fs::path &path)
{
    return FileError::fromSystem(error, operation, path, true);
}

// Fetches the repository's files into `targetRoot` / repo.folderName(). The v3 models
// are made from their checkpoint, whose partial download lives in `modelsRoot`.
Result<void> fetchRepo(Repo repo, const fs::path &modelsRoot, const fs::path &targetRoot,
    const std::optional<std::string> &variant, const DownloadProgressHandler &handler, std::stop_token stop)
{
    // A variant always goes through RepoDownload, even for a repo the checkpoint serves.
    if (CheckpointDownload::servesRepo(repo) && !variant) {
        return CheckpointDownload::install(modelsRoot, targetRoot, handler, std::move(stop));
    }
    return RepoDownload::download(repo, targetRoot, variant, handler, std::move(stop));
}

// Whether a failed fetch may succeed when tried again at once. A checkpoint that fails
// its checks or its import, a disk without room, or a token the service refuses would
// fail the same way.
bool worthRetrying(const Error &error)
{
    // Every other error, including network failures and domains not named here, counts as worth
    // one more try.
    return error.domain != ImportError::domain && error.domain != CheckpointDownload::Error::domain
        && !error.is(HubDownloadError::domain, HubDownloadError::accessDeniedCode);
}

// A non-directory (a file, or any symlink, even a dangling one) counts as having entries, because
// symlink_status does not follow links. A missing path, an empty directory, or one that cannot be
// opened (the iterator is then at its end) counts as empty.
bool hasEntries(const fs::path &folder)
{
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
        return fs::exists(fs::symlink_status(folder, error));
    }
    return fs::directory_iterator(folder, error) != fs::directory_iterator();
}

std::string freshPrefix(const std::string &folderName)
{
    // For folderName "abc" this gives ".abc.fresh-"; refreshAttempt appends the pid and a counter,
    // e.g. ".abc.fresh-4242-0", a hidden sibling of the real folder.
    return "." + folderName + ".fresh-";
}

// Fresh copies left behind by a process that died while fetching one.
void removeStaleFreshCopies(const fs::path &modelsRoot, const std::string &folderName)
{
    FolderReplacement::removeLeftovers(modelsRoot, freshPrefix(folderName));
}

// Puts `fresh` where `destination` is in one step; the old folder is removed.
Result<void> swapInto(const fs::path &fresh, const fs::path &destination)
{
    // replace returns an error_code; a non-zero one becomes a file error that names the
    // destination.
    if (const auto error = FolderReplacement::replace(fresh, destination)) {
        return fileSystemError(error, "Could not replace", destination);
    }
    return {};
}

// Why a load failed: fetching the files, or loading what was there.
enum class FailedStep { fetch, load };

Result<std::map<std::string, std::shared_ptr<Model>>> loadAttempt(Repo repo,
    const std::vector<std::string> &modelNames, const fs::path &modelsRoot, ComputeUnits units,
    const std::optional<std::string> &variant, const DownloadProgressHandler &handler, std::stop_token stop,
    FailedStep *failedStep = nullptr)
{
    // Set to fetch first, so the early returns below (folder creation, fetch) report fetch; it
    // turns to load only once the files are present.
    if (failedStep) {
        *failedStep = FailedStep::fetch;
    }
    std::error_code error;
    fs::create_directories(modelsRoot, error);
    if (error) {
        return fileSystemError(error, "Could not create folder", modelsRoot);
    }
    const fs::path repoFolder = modelsRoot / repo.folderName();
    const auto required = ModelNames::requiredFileNames(repo, variant);
    // An empty required set makes this false, so no fetch runs and the load goes ahead on whatever
    // is there.
    const bool anyMissing = std::any_of(required.begin(), required.end(), [&](const std::string &name) {
        std::error_code ignored;
        return !fs::exists(repoFolder / name, ignored);
    });
    if (anyMissing) {
        downloadLogger().info("Models not found in cache at " + repoFolder.string());
        // Both roots are modelsRoot, so the fetch writes straight into the cache folder, unlike
        // refreshAttempt, which fetches into a hidden sibling.
        if (auto fetched = fetchRepo(repo, modelsRoot, modelsRoot, variant, handler, stop); !fetched) {
            return fetched.error();
        }
    } else {
        downloadLogger().info("Found " + repo.folderName() + " locally, no download needed");
        // The load phase reports 0.5 to 1.0, so a cache hit jumps to the halfway mark.
        report(handler, 0.5, DownloadPhase::downloading(0, 0));
    }
    if (failedStep) {
        *failedStep = FailedStep::load;
    }
    return ModelCache::loadModelsFromFolder(repoFolder, modelNames, units, handler, std::move(stop));
}

// Declared here because ModelCache::loadModels calls it before its definition further down.
Result<void> refreshAttempt(Repo repo, const fs::path &modelsRoot, const std::vector<std::string> &modelNames,
    ComputeUnits computeUnits, const std::optional<std::string> &variant,
    const DownloadProgressHandler &progressHandler, std::stop_token stop, FailedStep *failedStep = nullptr);

} // namespace

Result<std::map<std::string, std::shared_ptr<Model>>> ModelCache::loadModelsFromFolder(
    const fs::path &repoFolder, const std::vector<std::string> &modelNames, ComputeUnits units,
    const ProgressHandler &handler, std::stop_token stop)
{
    const ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(units);
    std::map<std::string, std::shared_ptr<Model>> models;
    const size_t count = modelNames.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string &name = modelNames[i];
        const fs::path path = repoFolder / name;
        // Checked before each model, so a stop takes effect after the current compile; models
        // already loaded are dropped with the map.
        if (stop.stop_requested()) {
            return cancellationError();
        }
        std::error_code statusError;
        // fs::status follows symlinks, so a link to a directory passes; a failed status reads as
        // "not found".
        const auto status = fs::status(path, statusError);
        if (!fs::exists(status)) {
            return FileError::fileNoSuchFileError(path, "Model file not found: " + name);
        }
        if (!fs::is_directory(status)) {
            return FileError::fileReadCorruptFileError(path, "Model path is not a directory: " + name);
        }
        std::error_code ignored;
        if (!fs::exists(path / "coremldata.bin", ignored)) {
            downloadLogger().error("Missing coremldata.bin in " + name);
            return FileError::fileReadCorruptFileError(path, "Missing coremldata.bin in model: " + name);
        }
        // With 4 names this reports 0.5, 0.625, 0.75 and 0.875 before each compile, then 1.0. With
        // no names the loop is skipped, no division happens, and an empty map is returned.
        report(handler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(count),
            DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        auto model = ModelCache::createModel(path, configuration);
        if (!model) {
            return model.error();
        }
        // A name listed twice is loaded twice; the later model replaces the earlier one in the
        // map.
        models[name] = std::move(model.value());
        const double milliseconds
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
        downloadLogger().info(
            "Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    report(handler, 1.0, DownloadPhase::compiling(""));
    return models;
}

// --- Models ------------------------------------------------------------------------------

void ModelCache::setModelLoader(ModelLoader loader)
{
    std::lock_guard lock(loaderMutex);
    customLoader = std::move(loader);
}

Result<std::shared_ptr<Model>> ModelCache::createModel(
    const fs::path &folder, const ModelConfiguration &configuration)
{
    // The loader is copied under the lock and called outside it, so a slow load does not hold
    // loaderMutex, and a concurrent setModelLoader does not affect a call already under way.
    ModelLoader loader;
    {
        std::lock_guard lock(loaderMutex);
        loader = customLoader;
    }
    if (loader) {
        return loader(folder, configuration);
    }
    return Model::load(folder, configuration);
}

// --- Loads ------------------------------------------------------------------------------

Result<std::map<std::string, std::shared_ptr<Model>>> ModelCache::loadModels(Repo repo,
    const std::vector<std::string> &modelNames, const fs::path &modelsRoot, ComputeUnits computeUnits,
    const std::optional<std::string> &variant, const ProgressHandler &progressHandler, std::stop_token stop)
{
    SystemInfoReporter::shared().logOnce(downloadLogger());
    // An empty modelsRoot stays empty, so the paths below are then relative to the working
    // directory.
    const fs::path root = resolvedPath(modelsRoot);
    const fs::path repoFolder = root / repo.folderName();
    // Decided before the first attempt, which may create the folder. It chooses between
    // delete-and-retry (no folder before) and repair through a fresh copy (folder present).
    const bool hadFolder = hasEntries(repoFolder);
    FailedStep failedStep = FailedStep::load;
    auto first
        = loadAttempt(repo, modelNames, root, computeUnits, variant, progressHandler, stop, &failedStep);
    if (first) {
        return first;
    }
    // A stopped load is not damage, and another process's download is not ours to
    // touch: the cache stays as it is.
    if (first.error().domain == cancellationError().domain || stop.stop_requested()
        || first.error().is(
            CheckpointDownload::Error::domain, CheckpointDownload::Error::alreadyRunningCode)) {
        return first.error();
    }
    downloadLogger().warning("First load failed: " + first.error().description);

    if (!hadFolder) {
        // Nothing of the user's is at stake: what the first attempt left is ours.
        if (failedStep == FailedStep::fetch && !worthRetrying(first.error())) {
            std::error_code ignored;
            fs::remove_all(repoFolder, ignored);
            return noModelError(repo, repoFolder, first.error());
        }
        downloadLogger().info("Deleting cache and re-downloading\u2026");
        std::error_code ignored;
        // Removing what the first attempt left makes every required file missing, so the second
        // attempt fetches from scratch instead of reloading the same files.
        fs::remove_all(repoFolder, ignored);
        auto second
            = loadAttempt(repo, modelNames, root, computeUnits, variant, progressHandler, stop, &failedStep);
        // Only a failed fetch is wrapped in noModelError; a failed load or a cancellation is
        // returned unchanged.
        if (!second && failedStep == FailedStep::fetch
            && second.error().domain != cancellationError().domain) {
            return noModelError(repo, repoFolder, second.error());
        }
        return second;
    }

    // A damaged folder stays until a fresh copy has loaded in its place.
    downloadLogger().info("Fetching a fresh copy to repair " + repoFolder.string() + "\u2026");
    // The existing folder stays untouched until refreshAttempt has fetched and loaded a fresh copy
    // in a sibling and swapped it in.
    auto refreshed
        = refreshAttempt(repo, root, modelNames, computeUnits, variant, progressHandler, stop, &failedStep);
    if (!refreshed) {
        // A fresh copy that came but does not load either: its own error says more.
        if (refreshed.error().domain == cancellationError().domain || failedStep == FailedStep::load
            || refreshed.error().is(
                CheckpointDownload::Error::domain, CheckpointDownload::Error::alreadyRunningCode)) {
            return refreshed.error();
        }
        // The result takes its domain and code from the refresh error, and its text names both the
        // damage and why no copy could be fetched.
        return damagedFolderError(repo, repoFolder, first.error(), refreshed.error());
    }
    // refreshAttempt keeps none of the models it loaded, so the swapped-in folder is loaded again
    // here to return them.
    return loadModelsFromFolder(repoFolder, modelNames, computeUnits, progressHandler, stop);
}

Result<void> ModelCache::refreshRepo(Repo repo, const fs::path &modelsRoot,
    const std::vector<std::string> &modelNames, ComputeUnits computeUnits,
    const std::optional<std::string> &variant, const ProgressHandler &progressHandler, std::stop_token stop)
{
    // No failedStep is passed; refreshAttempt then leaves it alone.
    return refreshAttempt(
        repo, modelsRoot, modelNames, computeUnits, variant, progressHandler, std::move(stop));
}

namespace {

Result<void> refreshAttempt(Repo repo, const fs::path &modelsRoot, const std::vector<std::string> &modelNames,
    ComputeUnits computeUnits, const std::optional<std::string> &variant,
    const DownloadProgressHandler &progressHandler, std::stop_token stop, FailedStep *failedStep)
{
    if (failedStep) {
        *failedStep = FailedStep::fetch;
    }
    // Resolved here as well because refreshRepo may be called directly with an unresolved path.
    const fs::path root = ModelCache::resolvedPath(modelsRoot);
    const std::string folderName = repo.folderName();
    std::error_code error;
    fs::create_directories(root, error);
    if (error) {
        return fileSystemError(error, "Could not create folder", root);
    }
    removeStaleFreshCopies(root, folderName);
    // The pid keeps names apart across processes and the static atomic counter keeps them apart
    // between calls in this process: ".abc.fresh-4242-0", then ".abc.fresh-4242-1".
    static std::atomic<unsigned> counter { 0 };
    const fs::path freshRoot
        = root / (freshPrefix(folderName) + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directory(freshRoot, error);
    if (error) {
        return fileSystemError(error, "Could not create folder", freshRoot);
    }
    // Its destructor removes freshRoot on every return path: after a failed fetch or load, and,
    // after a swap, whatever the swap left in it.
    struct Cleanup {
        fs::path folder;
        ~Cleanup()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup { freshRoot };

    // The fetch target is freshRoot, while the checkpoint's partial download stays under root.
    if (auto fetched = fetchRepo(repo, root, freshRoot, variant, progressHandler, stop); !fetched) {
        return fetched.error();
    }
    const fs::path fresh = freshRoot / folderName;
    if (failedStep) {
        *failedStep = FailedStep::load;
    }
    {
        // The loaded models go out of scope before the swap; this load only checks that the fresh
        // copy works.
        auto loaded
            = ModelCache::loadModelsFromFolder(fresh, modelNames, computeUnits, progressHandler, stop);
        if (!loaded) {
            return loaded.error();
        }
    }
    // The swap runs only after the fresh copy has loaded, so a failure before this point leaves
    // root / folderName as it was.
    if (auto swapped = swapInto(fresh, root / folderName); !swapped) {
        return swapped.error();
    }
    downloadLogger().info("Replaced " + (root / folderName).string() + " with a fresh copy");
    return {};
}

} // namespace

fs::path ModelCache::resolvedPath(const fs::path &path)
{
    if (path.empty()) {
        return path;
    }
    std::error_code error;
    // If absolute fails, the path is kept as given and only normalised.
    fs::path absolute = fs::absolute(path, error);
    if (error) {
        absolute = path;
    }
    // "/m/./x/../Models/" normalises to "/m/Models/", which has an empty filename and a relative
    // part, so parent_path gives "/m/Models". "/" has no relative part and stays "/".
    absolute = absolute.lexically_normal();
    // "folder/" names the same folder as "folder".
    if (!absolute.has_filename() && absolute.has_relative_path()) {
        absolute = absolute.parent_path();
    }
    return absolute;
}

namespace {

// A description as a clause: without its closing full stop.
std::string clause(std::string text)
{
    // "Disk full. " becomes "Disk full"; a trailing "..." is removed entirely.
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

// ModelFailure::of finds the cause again by searching this message for " and downloading it
// failed: " and ". Try again when that is fixed", so the wording here and there must change
// together. Domain and code are kept from the cause.
Error ModelCache::noModelError(Repo repo, const fs::path &folder, const Error &cause)
{
    // Only repos the checkpoint serves get the rewritten message; any other cause is returned
    // unchanged.
    if (!CheckpointDownload::servesRepo(repo)) {
        return cause;
    }
    // Advice that works wherever the download failed: trying the same download again
    // only helps once its cause is gone.
    return { cause.domain, cause.code,
        "There is no speech model in " + folder.string()
            + " and downloading it failed: " + clause(cause.description)
            + ". Try again when that is fixed, or import a checkpoint you already have with "
              "`korvane import <checkpoint.nemo>`." };
}

// ModelFailure::of extracts the cause between "no fresh copy could be fetched (" and "). To
// restore it", so that text must stay in step with it. Domain and code come from the cause, not
// from the damage.
Error ModelCache::damagedFolderError(
    Repo repo, const fs::path &folder, const Error &damage, const Error &cause)
{
    std::string restore = CheckpointDownload::servesRepo(repo)
        ? "To restore it, import the checkpoint again with `korvane import <checkpoint.nemo>` or run "
          "`korvane models download --force` once the network is back."
        : "To restore it, download it again once the network is back.";
    return { cause.domain, cause.code,
        "The model folder " + folder.string() + " is damaged (" + clause(damage.description)
            + ") and was left as it is: no fresh copy could be fetched (" + clause(cause.description) + "). "
            + restore };
}

// --- Cache -------------------------------------------------------------------------------

void ModelCache::clearModelCache(Repo repo, const fs::path &modelsRoot)
{
    std::error_code ignored;
    // Failures are ignored, so a missing folder or a failed removal goes unreported.
    fs::remove_all(resolvedPath(modelsRoot) / repo.folderName(), ignored);
    // The checkpoint's partial download and its version file live directly under the models root,
    // so they are removed only for repos it serves.
    if (CheckpointDownload::servesRepo(repo)) {
        fs::remove(CheckpointDownload::partialFile(resolvedPath(modelsRoot)), ignored);
        fs::remove(CheckpointDownload::partialVersionFile(resolvedPath(modelsRoot)), ignored);
    }
}

void ModelCache::clearAllModelCaches()
{
    std::error_code ignored;
    // Each location is removed only when its base directory can be found; removal errors are
    // ignored.
    if (auto support = MLModelConfigurationUtils::applicationSupportDirectory()) {
        fs::remove_all(*support / "Korvane" / "Models", ignored);
    }
    if (auto home = MLModelConfigurationUtils::homeDirectory()) {
        fs::remove_all(*home / ".cache" / "korvane" / "Models", ignored);
    }
    downloadLogger().info("All model caches cleared");
}

} // namespace korvane
