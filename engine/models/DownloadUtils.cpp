// SPDX-License-Identifier: MIT
#include "engine/models/DownloadUtils.h"

#include "engine/models/HttpClient.h"
#include "engine/models/MLModelConfigurationUtils.h"
#include "engine/models/ModelNames.h"
#include "engine/models/ModelRegistry.h"
#include "engine/support/AppLogger.h"
#include "engine/support/CocoaError.h"
#include "engine/support/SystemInfo.h"
#include "engine/support/SystemInfoReporter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Logs under the same category name that downloadLogger() uses, so log readers find both under one
// name.
const AppLogger &logger()
{
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Guards customLoader: setModelLoader() writes it and createModel() copies it under this lock,
// then calls the copy without holding the lock.
std::mutex loaderMutex;
DownloadUtils::ModelLoader customLoader;

// Listings deeper than this are refused; real repositories are a few levels deep.
constexpr int maxListingDepth = 32;

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size()
        && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Both 429 and 503 count as rate limiting, in listings, single fetches and file downloads alike.
bool isRateLimitStatus(long status)
{
    return status == 429 || status == 503;
}

void report(const DownloadProgressHandler &handler, double fraction, DownloadPhase phase)
{
    if (handler) {
        handler(DownloadProgress { fraction, std::move(phase) });
    }
}

// Reads the token again on each call, so a changed environment takes effect on the next request;
// no token gives no headers at all.
std::vector<std::string> authorizationHeaders()
{
    auto token = DownloadUtils::accessToken();
    if (!token) {
        return {};
    }
    // A line break would end the header and start another one of the token's making.
    if (token->find_first_of("\r\n") != std::string::npos) {
        logger().warning("The access token contains a line break and is not sent");
        return {};
    }
    return { "Authorization: Bearer " + *token };
}

// A listed path is used as a path below the repository folder: it must stay inside it.
bool isSafeRelativePath(const std::string &path)
{
    // Rejects absolute paths, embedded NULs and any empty, "." or ".." component. For "a/b" the
    // loop takes "a", then "b", and stops once begin passes the end. For "a/" the last pass finds
    // begin == size and an empty component, so a trailing slash fails, as do "a//b" and "a/../b".
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    size_t begin = 0;
    while (begin <= path.size()) {
        const size_t end = std::min(path.find('/', begin), path.size());
        const std::string component = path.substr(begin, end - begin);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        begin = end + 1;
    }
    return true;
}

// Leading and trailing white space and line ends, as the platform's trimming sees them.
std::string trimWhitespace(const std::string &text)
{
    // Text that is all white space gives an empty string rather than a substring of one character.
    static const char *space = " \t\n\r\v\f";
    const auto begin = text.find_first_not_of(space);
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(space);
    return text.substr(begin, end - begin + 1);
}

// Checks every lead byte and the continuation bytes it announces. A stray continuation byte (0x80
// to 0xBF), a byte of 0xF8 or more, or a sequence cut off at the end of the text returns false, as
// do overlong forms, surrogates and values above 0x10FFFF.
bool isValidUtf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t codePoint = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            codePoint = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            codePoint = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            codePoint = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // The smallest code point each length may carry. For example, C0 80 decodes to 0, which is
        // below 0x80, and is refused as an overlong form.
        static constexpr uint32_t minimum[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (codePoint < minimum[length] || codePoint > 0x10FFFF
            || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string prefixCharacters(const std::string &text, size_t count)
{
    // Takes the sequence length from each lead byte alone, so it expects text that already passed
    // isValidUtf8(). The min() keeps a last sequence that runs past the end from reaching beyond
    // the string.
    size_t i = 0;
    for (size_t taken = 0; taken < count && i < text.size(); ++taken) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    }
    return text.substr(0, std::min(i, text.size()));
}

// An HTML page where JSON was expected (an error or rate-limit page of the service).
std::optional<Error> htmlCheck(const std::string &body, const std::string &path)
{
    // A body that is not valid UTF-8, such as binary data, is never taken for a page.
    if (!isValidUtf8(body)) {
        return std::nullopt;
    }
    const std::string text = trimWhitespace(body);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The test is case-insensitive for the doctype, which may stand anywhere, while "<" must open
    // the trimmed text. The snippet in the error is the first 100 code points of that trimmed
    // text.
    if (startsWith(text, "<") || lower.find("<!doctype html") != std::string::npos) {
        return HuggingFaceDownloadError::htmlErrorResponse(path, prefixCharacters(text, 100));
    }
    return std::nullopt;
}

// One listing walk: patterns hold a "name/" prefix for each required folder, put under subPath
// when there is one (see listRepoFiles), and stop is checked at every folder.
struct ListingRequest {
    Repo repo;
    std::optional<std::string> subPath;
    std::vector<std::string> patterns;
    std::stop_token stop;
};

// Descends into a folder that lies inside a pattern, or that is a beginning of one. For example,
// with the pattern "sub/Enc/", the path "sub" matches because "sub/Enc/" starts with "sub/".
// Otherwise it descends into the subPath folder and anything below it, and into every folder only
// when there are no patterns.
bool shouldDescend(const ListingRequest &request, const std::string &path)
{
    for (const auto &pattern : request.patterns) {
        if (startsWith(path, pattern) || startsWith(pattern, path + "/")) {
            return true;
        }
    }
    if (request.subPath) {
        return path == *request.subPath || startsWith(path, *request.subPath + "/");
    }
    return request.patterns.empty();
}

// Without a subPath, takes every file when there are no patterns, files under a pattern, and any
// .json or .txt file. With one, only files under it count: .json, .model and .bin files always,
// others only by pattern or when there are none.
bool shouldSelect(const ListingRequest &request, const std::string &path)
{
    const auto matchesPattern = [&] {
        return std::any_of(request.patterns.begin(), request.patterns.end(),
            [&](const std::string &pattern) { return startsWith(path, pattern); });
    };
    if (!request.subPath) {
        if (request.patterns.empty() || matchesPattern()) {
            return true;
        }
        return endsWith(path, ".json") || endsWith(path, ".txt");
    }
    if (!startsWith(path, *request.subPath + "/")) {
        return false;
    }
    if (endsWith(path, ".json") || endsWith(path, ".model")) {
        return true;
    }
    return endsWith(path, ".bin") || request.patterns.empty() || matchesPattern();
}

// Walks the repository listing depth first, appending selected files to files in the order the
// service lists them. The first error, cancellation, an HTML page or a malformed listing ends the
// whole walk.
Result<void> listFolder(const ListingRequest &request, const std::string &folder, int depth,
    std::vector<DownloadUtils::ListedFile> &files)
{
    if (request.stop.stop_requested()) {
        return DownloadUtils::cancelledError();
    }
    // Each nested folder adds one to depth, so the walk stops at 33 levels even if listings keep
    // naming deeper folders.
    if (depth > maxListingDepth) {
        return HuggingFaceDownloadError::invalidResponse();
    }
    // The root is listed as "tree/main", and a folder's path is percent-encoded as one path.
    const std::string apiPath
        = folder.empty() ? "tree/main" : "tree/main/" + ModelRegistry::percentEncodePath(folder);
    auto url = ModelRegistry::apiModels(request.repo.remoteRepoId(), apiPath);
    if (!url) {
        return url.error();
    }
    auto response = DownloadUtils::fetchWithAuth(*url, request.stop);
    if (!response) {
        return response.error();
    }
    // Checked before parsing, so a rate-limit answer gives rateLimited rather than a JSON or HTML
    // error.
    if (isRateLimitStatus(response->statusCode)) {
        return HuggingFaceDownloadError::rateLimited(
            static_cast<int>(response->statusCode), "Rate limited while listing files");
    }
    if (auto html = htmlCheck(response->body, folder)) {
        return *html;
    }
    nlohmann::json listing;
    try {
        listing = nlohmann::json::parse(response->body);
    } catch (const nlohmann::json::parse_error &error) {
        return CocoaError::jsonReadCorrupt(error.what());
    }
    // Only an array of objects is accepted. Entries whose "type" or "path" is missing or not a
    // string are skipped without a warning.
    if (!listing.is_array() || !std::all_of(listing.begin(), listing.end(), [](const nlohmann::json &entry) {
            return entry.is_object();
        })) {
        return HuggingFaceDownloadError::invalidResponse();
    }
    for (const auto &entry : listing) {
        const auto type = entry.find("type");
        const auto pathMember = entry.find("path");
        if (type == entry.end() || pathMember == entry.end() || !type->is_string()
            || !pathMember->is_string()) {
            continue;
        }
        const std::string path = pathMember->get<std::string>();
        // At the root, folder is empty and any path that passes isSafeRelativePath() is allowed.
        if (*type == "directory") {
            // Only folders strictly inside the one listed: a listing cannot send us in
            // circles or out of the repository.
            if ((!folder.empty() && !startsWith(path, folder + "/")) || !isSafeRelativePath(path)) {
                logger().warning("Skipping unexpected folder in listing: " + path);
                continue;
            }
            if (shouldDescend(request, path)) {
                if (auto nested = listFolder(request, path, depth + 1, files); !nested) {
                    return nested;
                }
            }
        } else if (*type == "file") {
            if (!shouldSelect(request, path)) {
                continue;
            }
            if (!isSafeRelativePath(path)) {
                logger().warning("Skipping unsafe path in listing: " + path);
                continue;
            }
            // A size that is missing or not an integer becomes -1, which downloadRepo counts as 0
            // bytes. An unsigned size above INT64_MAX is clamped to it.
            const auto size = entry.find("size");
            int64_t bytes = -1;
            if (size != entry.end() && size->is_number_integer()) {
                bytes = size->is_number_unsigned() ? static_cast<int64_t>(
                            std::min<uint64_t>(size->get<uint64_t>(), static_cast<uint64_t>(INT64_MAX)))
                                                   : size->get<int64_t>();
            }
            files.push_back({ path, bytes });
        }
    }
    return {};
}

Error fileSystemError(const std::error_code &error, const std::string &operation, const fs::path &path)
{
    return CocoaError::fromSystem(error, operation, path, true);
}

// A new empty file beside `destination`, for a download to be renamed into place.
Result<fs::path> makeTemporaryBeside(const fs::path &destination)
{
    // The name is hidden (leading dot) and sits in the destination's folder, so the rename below
    // stays on one file system. mkstemp() replaces the six Xs in place and creates the file
    // exclusively.
    std::string name = ".";
    name += destination.filename().string();
    name += ".XXXXXX";
    std::string pattern = (destination.parent_path() / name).string();
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) {
        return fileSystemError(
            std::error_code(errno, std::generic_category()), "Could not create a file beside", destination);
    }
    // Only the name is returned; the download later writes to the file by its path.
    close(descriptor);
    return fs::path(pattern);
}

// Sleeps for `seconds` or until a stop is requested; false when stopped.
bool interruptibleSleep(double seconds, const std::stop_token &stop)
{
    // The mutex and condition variable are local: nothing else notifies them. The predicate is
    // always false, so the stop_token overload of wait_for ends only when the time runs out or a
    // stop is requested.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
    return !stop.stop_requested();
}

// Progress runs from 0 to 0.5 for the download and from 0.5 to 1.0 for compiling, reported before
// each model. For example, four models report 0.5, 0.625, 0.75 and 0.875, then 1.0.
Result<std::map<std::string, std::shared_ptr<Model>>> loadAttempt(Repo repo,
    const std::vector<std::string> &modelNames, const fs::path &modelsRoot, ComputeUnits units,
    const std::optional<std::string> &variant, const DownloadProgressHandler &handler, std::stop_token stop,
    ComputePrecision precision)
{
    std::error_code error;
    fs::create_directories(modelsRoot, error);
    if (error) {
        return fileSystemError(error, "Could not create folder", modelsRoot);
    }
    const fs::path repoFolder = modelsRoot / repo.folderName();
    // Only the repository's required files decide whether to download. The models loaded are
    // modelNames, each of which is checked again below.
    const auto required = ModelNames::requiredFileNames(repo, variant);
    const bool anyMissing = std::any_of(required.begin(), required.end(), [&](const std::string &name) {
        std::error_code ignored;
        return !fs::exists(repoFolder / name, ignored);
    });
    if (anyMissing) {
        logger().info("Models not found in cache at " + repoFolder.string());
        if (auto downloaded = DownloadUtils::downloadRepo(repo, modelsRoot, variant, handler, stop);
            !downloaded) {
            return downloaded.error();
        }
    } else {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        report(handler, 0.5, DownloadPhase::downloading(0, 0));
    }

    ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(units);
    configuration.precision = precision;
    std::map<std::string, std::shared_ptr<Model>> models;
    const size_t count = modelNames.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string &name = modelNames[i];
        const fs::path path = repoFolder / name;
        if (stop.stop_requested()) {
            return DownloadUtils::cancelledError();
        }
        std::error_code statusError;
        // A status error yields a status for which exists() is false, so an unreadable path is
        // reported as not found.
        const auto status = fs::status(path, statusError);
        if (!fs::exists(status)) {
            return CocoaError::fileNoSuchFileError(path, "Model file not found: " + name);
        }
        if (!fs::is_directory(status)) {
            return CocoaError::fileReadCorruptFileError(path, "Model path is not a directory: " + name);
        }
        std::error_code ignored;
        // A model folder without coremldata.bin counts as corrupt, which makes loadModels delete
        // the cache and try again.
        if (!fs::exists(path / "coremldata.bin", ignored)) {
            logger().error("Missing coremldata.bin in " + name);
            return CocoaError::fileReadCorruptFileError(path, "Missing coremldata.bin in model: " + name);
        }
        report(handler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(count),
            DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        auto model = DownloadUtils::createModel(path, configuration);
        if (!model) {
            return model.error();
        }
        // Keyed by name, so a name given twice is loaded twice and the later model is kept.
        models[name] = std::move(model.value());
        const double milliseconds
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
        logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    report(handler, 1.0, DownloadPhase::compiling(""));
    return models;
}

} // namespace

// --- Errors ------------------------------------------------------------------------------

Error HuggingFaceDownloadError::rateLimited(int statusCode, const std::string &message)
{
    (void)statusCode;
    // The status code is not used in the text; only the caller's message follows the fixed prefix.
    return { domain, rateLimitedCode, "Hugging Face rate limit encountered: " + message };
}

Error HuggingFaceDownloadError::downloadFailed(const std::string &path, const Error &underlying)
{
    return { domain, downloadFailedCode, "Failed to download " + path + ": " + underlying.description };
}

Error HuggingFaceDownloadError::modelNotFound(const std::string &path)
{
    return { domain, modelNotFoundCode, "Model file not found: " + path };
}

Error HuggingFaceDownloadError::htmlErrorResponse(const std::string &path, const std::string &snippet)
{
    return { domain, htmlErrorResponseCode,
        "HuggingFace returned HTML instead of JSON for " + path
            + " (rate limit or server issue): " + snippet };
}

Error HuggingFaceDownloadError::invalidResponse()
{
    return { domain, invalidResponseCode, "Received an invalid response from Hugging Face." };
}

Error HuggingFaceDownloadError::httpStatusError(int status)
{
    // Uses the domain "HTTP" with the status itself as code. downloadFailed embeds its
    // description, so the message ends with "(HTTP error 404.)" for a 404.
    return { "HTTP", status,
        "The operation couldn't be completed. (HTTP error " + std::to_string(status) + ".)" };
}

Error DownloadUtils::cancelledError()
{
    // Callers recognise cancellation by this domain alone, comparing it with the domain of the
    // errors they receive.
    return { "CancellationError", 0, "The operation was cancelled." };
}

// --- Models ------------------------------------------------------------------------------

void DownloadUtils::setModelLoader(ModelLoader loader)
{
    // Passing an empty loader makes createModel() fall back to Model::load again.
    std::lock_guard lock(loaderMutex);
    customLoader = std::move(loader);
}

Result<std::shared_ptr<Model>> DownloadUtils::createModel(
    const fs::path &folder, const ModelConfiguration &configuration)
{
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

// --- HTTP --------------------------------------------------------------------------------

HttpClient &DownloadUtils::sharedSession()
{
    // A function-local static is built on the first call, once and safely across threads, so
    // proxies are read from the environment only at that moment.
    static HttpClient session(HttpClient::proxiesFromEnvironment());
    return session;
}

std::optional<std::string> DownloadUtils::accessToken()
{
    // The first variable that is set wins, in this order, and the environment is read anew on each
    // call.
    for (const char *variable : { "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN" }) {
        if (const char *value = std::getenv(variable)) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

Result<HttpResponse> DownloadUtils::fetchWithAuth(const std::string &url, std::stop_token stop)
{
    return sharedSession().get(
        url, authorizationHeaders(), DownloadConfig::defaultConfig().timeout, std::move(stop));
}

Result<std::string> DownloadUtils::fetchHuggingFaceFile(const std::string &url,
    const std::string &description, int maxAttempts, double minBackoff, std::stop_token stop)
{
    // Attempts are at least 1. The delay doubles from minBackoff: with 1.0 and three attempts it
    // waits 1.0 s, then 2.0 s, and not after the last. Any other non-2xx answer is retried as
    // invalidResponse, while a cancelled request returns at once.
    maxAttempts = std::max(1, maxAttempts);
    std::optional<Error> lastError;
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        auto response = fetchWithAuth(url, stop);
        if (response && response->statusCode >= 200 && response->statusCode <= 299) {
            return std::move(response->body);
        }
        if (!response) {
            if (response.error().domain == cancelledError().domain) {
                return response.error();
            }
            lastError = response.error();
        } else if (isRateLimitStatus(response->statusCode)) {
            lastError = HuggingFaceDownloadError::rateLimited(
                static_cast<int>(response->statusCode), "HTTP " + std::to_string(response->statusCode));
        } else {
            lastError = HuggingFaceDownloadError::invalidResponse();
        }
        if (attempt == maxAttempts) {
            break;
        }
        const double delay = minBackoff * static_cast<double>(1LL << (attempt - 1));
        char delayText[32];
        std::snprintf(delayText, sizeof delayText, "%.1f", delay);
        logger().warning("Download attempt " + std::to_string(attempt) + " for " + description
            + " failed: " + lastError->description + ". Retrying in " + delayText + "s.");
        if (!interruptibleSleep(delay, stop)) {
            return cancelledError();
        }
    }
    // The loop only ends here after a failure, so lastError is always set.
    return *lastError;
}

// --- Repositories ------------------------------------------------------------------------

Result<std::vector<DownloadUtils::ListedFile>> DownloadUtils::listRepoFiles(
    Repo repo, const std::optional<std::string> &variant, std::stop_token stop)
{
    // Each required name becomes the folder prefix "subPath/name/", or "name/" without a subPath,
    // and the walk starts at the subPath or at the root.
    ListingRequest request { repo, repo.subPath(), {}, std::move(stop) };
    for (const auto &name : ModelNames::requiredFileNames(repo, variant)) {
        request.patterns.push_back(request.subPath ? *request.subPath + "/" + name + "/" : name + "/");
    }
    std::vector<ListedFile> files;
    if (auto listed = listFolder(request, request.subPath.value_or(""), 0, files); !listed) {
        return listed.error();
    }
    return files;
}

Result<void> DownloadUtils::downloadRepo(Repo repo, const fs::path &modelsRoot,
    const std::optional<std::string> &variant, const ProgressHandler &progressHandler, std::stop_token stop)
{
    const std::string folderName = repo.folderName();
    logger().info("Downloading " + folderName + " from HuggingFace...");
    const fs::path repoFolder = modelsRoot / folderName;
    std::error_code error;
    fs::create_directories(repoFolder, error);
    if (error) {
        return fileSystemError(error, "Could not create folder", repoFolder);
    }

    report(progressHandler, 0.0, DownloadPhase::listing());
    auto listed = listRepoFiles(repo, variant, stop);
    if (!listed) {
        return listed.error();
    }
    const auto &files = listed.value();
    // Sizes of -1 add nothing to totalBytes. When every size is unknown, progress falls back to
    // counting files.
    const int count = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(count) + " files to download");
    int64_t totalBytes = 0;
    for (const auto &file : files) {
        totalBytes += std::max<int64_t>(file.size, 0);
    }

    const auto subPath = repo.subPath();
    const std::string remoteId = repo.remoteRepoId();
    const auto timeout = DownloadConfig::defaultConfig().timeout;
    const auto headers = authorizationHeaders();
    int64_t doneBytes = 0;
    for (int i = 0; i < count; ++i) {
        if (stop.stop_requested()) {
            return cancelledError();
        }
        const auto &file = files[static_cast<size_t>(i)];
        std::string relative = file.path;
        // Drops the subPath prefix, so "sub/Enc/x" lands as "Enc/x" directly in repoFolder.
        if (subPath && startsWith(relative, *subPath + "/")) {
            relative.erase(0, subPath->size() + 1);
        }
        const fs::path destination = repoFolder / relative;
        std::error_code existsError;
        // A file that is already there is taken as complete, without checking its size, so a
        // repeated call fetches only the files still missing.
        if (fs::exists(destination, existsError)) {
            doneBytes += std::max<int64_t>(file.size, 0);
            continue;
        }
        fs::create_directories(destination.parent_path(), error);
        if (error) {
            return fileSystemError(error, "Could not create folder", destination.parent_path());
        }
        // Empty files are created locally without a request, and no progress report follows for
        // them.
        if (file.size == 0) {
            std::ofstream empty(destination, std::ios::binary);
            if (!empty) {
                return fileSystemError(
                    std::error_code(errno, std::generic_category()), "Could not create file", destination);
            }
            continue;
        }

        auto url = ModelRegistry::resolveModel(remoteId, ModelRegistry::percentEncodePath(file.path));
        if (!url) {
            return url.error();
        }
        auto temporary = makeTemporaryBeside(destination);
        if (!temporary) {
            return temporary.error();
        }
        HttpClient::ProgressCallback onBytes;
        int64_t lastWritten = -1;
        if (progressHandler && totalBytes >= 1) {
            // Captures i by value and the counters by reference. lastWritten is declared inside
            // the loop, so it starts at -1 for each file. Example: totalBytes 1000, doneBytes 400
            // and written 100 report 0.25; the fraction never exceeds 0.5.
            onBytes = [&, i](int64_t written, int64_t) {
                // The transfer reports on a timer as well as per block: only news is passed on.
                if (written == lastWritten) {
                    return;
                }
                lastWritten = written;
                const double fraction = std::min(
                    0.5, static_cast<double>(doneBytes + written) * 0.5 / static_cast<double>(totalBytes));
                report(progressHandler, fraction, DownloadPhase::downloading(i, count));
            };
        }
        auto response = sharedSession().download(*url, headers, *temporary, timeout, stop, onBytes);
        std::error_code ignored;
        if (!response) {
            fs::remove(*temporary, ignored);
            return response.error();
        }
        const long status = response->statusCode;
        if (isRateLimitStatus(status)) {
            fs::remove(*temporary, ignored);
            return HuggingFaceDownloadError::rateLimited(
                static_cast<int>(status), "Rate limited while downloading " + file.path);
        }
        if (status < 200 || status > 299) {
            fs::remove(*temporary, ignored);
            return HuggingFaceDownloadError::downloadFailed(
                file.path, HuggingFaceDownloadError::httpStatusError(static_cast<int>(status)));
        }
        // symlink_status() also sees a dangling link, which exists() above did not, and a folder
        // there would block the rename, so either is removed first.
        if (fs::exists(fs::symlink_status(destination, ignored))) {
            fs::remove_all(destination, ignored);
        }
        // rename() replaces atomically: readers see either no file or the whole file.
        fs::rename(*temporary, destination, error);
        if (error) {
            fs::remove(*temporary, ignored);
            return fileSystemError(error, "Could not move the download to", destination);
        }
        doneBytes += std::max<int64_t>(file.size, 0);
        // Logs every tenth file and the last one.
        if ((i + 1) % 10 == 0 || i + 1 == count) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        }
        const double fraction = totalBytes >= 1
            ? static_cast<double>(doneBytes) * 0.5 / static_cast<double>(totalBytes)
            : static_cast<double>(i + 1) * 0.5 / static_cast<double>(count);
        report(progressHandler, fraction, DownloadPhase::downloading(i + 1, count));
    }

    // Even when every listed file arrived, a required name the listing lacked fails here, with the
    // first one missing.
    for (const auto &name : ModelNames::requiredFileNames(repo, variant)) {
        std::error_code ignored;
        if (!fs::exists(repoFolder / name, ignored)) {
            return HuggingFaceDownloadError::modelNotFound(name);
        }
    }
    logger().info("Downloaded all required models for " + folderName);
    return {};
}

Result<std::map<std::string, std::shared_ptr<Model>>> DownloadUtils::loadModels(Repo repo,
    const std::vector<std::string> &modelNames, const fs::path &modelsRoot, ComputeUnits computeUnits,
    const std::optional<std::string> &variant, const ProgressHandler &progressHandler, std::stop_token stop,
    ComputePrecision precision)
{
    // System information is logged once per process, before the first load.
    SystemInfoReporter::shared().logOnce(logger());
    auto first
        = loadAttempt(repo, modelNames, modelsRoot, computeUnits, variant, progressHandler, stop, precision);
    if (first) {
        return first;
    }
    // A stopped load is not damage: the cache stays as it is.
    if (first.error().domain == cancelledError().domain || stop.stop_requested()) {
        return first.error();
    }
    logger().warning("First load failed: " + first.error().description);
    logger().info("Deleting cache and re-downloading\u2026");
    std::error_code ignored;
    // Only one retry: the repository folder is deleted and a second attempt downloads it again,
    // and its result, error or not, is returned as it is.
    fs::remove_all(modelsRoot / repo.folderName(), ignored);
    return loadAttempt(repo, modelNames, modelsRoot, computeUnits, variant, progressHandler, stop, precision);
}

// --- Cache -------------------------------------------------------------------------------

void DownloadUtils::clearModelCache(Repo repo, const fs::path &modelsRoot)
{
    std::error_code ignored;
    // Removes only this repository's folder; errors, including a folder that is not there, are
    // ignored.
    fs::remove_all(modelsRoot / repo.folderName(), ignored);
}

void DownloadUtils::clearAllModelCaches()
{
    std::error_code ignored;
    // Removes the "Korvane/Models" folder under the application support directory and
    // ".cache/korvane/Models" under the home directory, each only when its helper returns a
    // directory; errors are ignored.
    if (auto support = MLModelConfigurationUtils::applicationSupportDirectory()) {
        fs::remove_all(*support / "Korvane" / "Models", ignored);
    }
    if (auto home = MLModelConfigurationUtils::homeDirectory()) {
        fs::remove_all(*home / ".cache" / "korvane" / "Models", ignored);
    }
    logger().info("All model caches cleared");
}

} // namespace korvane
