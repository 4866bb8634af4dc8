// SPDX-License-Identifier: MIT
#pragma once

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

class HttpClient;
struct HttpResponse;

// What a download or load is doing. Downloading covers the fractions 0.0 to 0.5,
// compiling (loading the models) 0.5 to 1.0.
struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };

    Kind kind = Kind::listing;
    int completedFiles = 0; // downloading only
    int totalFiles = 0; // downloading only
    std::string modelName; // compiling only

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles)
    {
        return { Kind::downloading, completedFiles, totalFiles, {} };
    }
    static DownloadPhase compiling(std::string modelName)
    {
        return { Kind::compiling, 0, 0, std::move(modelName) };
    }

    bool operator==(const DownloadPhase &) const = default;
};

// One progress report.
struct DownloadProgress {
    double fractionCompleted = 0.0; // 0.0 to 1.0
    DownloadPhase phase;

    bool operator==(const DownloadProgress &) const = default;
};

// Receives progress reports; may be called from any thread. An empty function means
// no handler.
using DownloadProgressHandler = std::function<void(const DownloadProgress &)>;

// Errors of talking to the model hosting service. Domain "HuggingFaceDownloadError",
// code = the case's index.
struct HuggingFaceDownloadError {
    static constexpr const char *domain = "HuggingFaceDownloadError";
    enum Code {
        rateLimitedCode,
        downloadFailedCode,
        modelNotFoundCode,
        htmlErrorResponseCode,
        invalidResponseCode
    };

    // "Hugging Face rate limit encountered: {message}"
    static Error rateLimited(int statusCode, const std::string &message);
    // "Failed to download {path}: {underlying's description}"
    static Error downloadFailed(const std::string &path, const Error &underlying);
    // "Model file not found: {path}"
    static Error modelNotFound(const std::string &path);
    // "HuggingFace returned HTML instead of JSON for {path} (rate limit or server issue): {snippet}"
    static Error htmlErrorResponse(const std::string &path, const std::string &snippet);
    // "Received an invalid response from Hugging Face."
    static Error invalidResponse();

    // The underlying error of an HTTP status outside 200–299: domain "HTTP", code = the
    // status.
    static Error httpStatusError(int status);
};

// Fetching model repositories into the local cache, loading named models from them
// with a one-time repair, and clearing caches. All operations are synchronous; the
// ones that talk to the network stop early, with a cancellation error, once `stop` is
// requested.
class DownloadUtils {
public:
    using DownloadProgress = korvane::DownloadProgress;
    using DownloadPhase = korvane::DownloadPhase;
    using HuggingFaceDownloadError = korvane::HuggingFaceDownloadError;
    using ProgressHandler = DownloadProgressHandler;

    struct DownloadConfig {
        double timeout = 1800.0; // seconds
        static DownloadConfig defaultConfig() { return {}; }
    };

    // One file of a repository listing selected for download, in listing order.
    struct ListedFile {
        std::string path; // relative to the repository root, "/"-separated
        int64_t size = -1; // bytes; -1 when the listing gave none
    };

    // How a model folder becomes a model. Model::load unless replaced (tools and tests
    // that run without the real networks replace it).
    using ModelLoader = std::function<Result<std::shared_ptr<Model>>(
        const std::filesystem::path &folder, const ModelConfiguration &configuration)>;
    static void setModelLoader(ModelLoader loader);
    static Result<std::shared_ptr<Model>> createModel(
        const std::filesystem::path &folder, const ModelConfiguration &configuration);

    // The one HTTP client of the process, with the proxies of "https_proxy" and
    // "http_proxy"; created on first use.
    static HttpClient &sharedSession();

    // The access token: the first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN and
    // HUGGINGFACEHUB_API_TOKEN that is defined (an empty value counts).
    static std::optional<std::string> accessToken();

    // Downloads the repository's needed files into modelsRoot / repo.folderName(),
    // reporting progress in 0.0–0.5, then checks that every required model arrived.
    static Result<void> downloadRepo(Repo repo, const std::filesystem::path &modelsRoot,
        const std::optional<std::string> &variant = {}, const ProgressHandler &progressHandler = {},
        std::stop_token stop = {});

    // The files of `repo` that downloadRepo fetches, listed from the service.
    static Result<std::vector<ListedFile>> listRepoFiles(
        Repo repo, const std::optional<std::string> &variant = {}, std::stop_token stop = {});

    // GET with the access token; the body and the status, unchecked.
    static Result<HttpResponse> fetchWithAuth(const std::string &url, std::stop_token stop = {});

    // GET with up to maxAttempts attempts (at least 1), waiting minBackoff × 2^(n−1)
    // seconds after failed attempt n. Returns the body of a 2xx answer.
    static Result<std::string> fetchHuggingFaceFile(const std::string &url, const std::string &description,
        int maxAttempts = 4, double minBackoff = 1.0, std::stop_token stop = {});

    // Loads the named model folders of `repo` from modelsRoot / repo.folderName(),
    // downloading the repository first when a required file is missing. When that
    // attempt fails, the repository folder is deleted and the attempt runs once more;
    // its error is then the result.
    static Result<std::map<std::string, std::shared_ptr<Model>>> loadModels(Repo repo,
        const std::vector<std::string> &modelNames, const std::filesystem::path &modelsRoot,
        ComputeUnits computeUnits, const std::optional<std::string> &variant = {},
        const ProgressHandler &progressHandler = {}, std::stop_token stop = {},
        ComputePrecision precision = ComputePrecision::automatic);

    // Deletes modelsRoot / repo.folderName(); never fails.
    static void clearModelCache(Repo repo, const std::filesystem::path &modelsRoot);
    // Deletes {data home}/Korvane/Models and ~/.cache/korvane/Models; never fails.
    static void clearAllModelCaches();

    // The cancellation error returned once a stop was requested.
    static Error cancelledError();
};

} // namespace korvane
