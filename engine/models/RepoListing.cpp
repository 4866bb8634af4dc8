// SPDX-License-Identifier: MIT
#include "engine/models/RepoListing.h"

#include "engine/models/DownloadLog.h"
#include "engine/models/HubDownloadError.h"
#include "engine/models/HubSession.h"
#include "engine/models/ModelNames.h"
#include "engine/models/ModelRegistry.h"
#include "engine/support/Error.h"
#include "engine/support/FileError.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace korvane {

namespace {

// Listings deeper than this are refused; real repositories are a few levels deep.
constexpr int maxListingDepth = 32;

// A listed path is used as a path below the repository folder: it must stay inside it.
bool isSafeRelativePath(const std::string &path)
{
    // Rejects empty paths, absolute paths and paths with an embedded NUL before the component
    // check.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    size_t begin = 0;
    // The "<=" lets the last component be checked too. "a/b" passes, while "a//b", "a/" and "../x"
    // each yield an empty, "." or ".." component and fail.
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

// One listing run. The stop token and the filters are shared by every nested folder request.
struct ListingRequest {
    std::string repoId;
    std::optional<std::string> subPath;
    std::vector<std::string> patterns;
    std::stop_token stop;
    std::optional<std::string> exactFile; // only this path, listed in its own folder
};

// With pattern "sub/name/", folder "sub" is entered because the pattern starts with "sub/", and
// "sub/name/x" is entered because it starts with the pattern.
bool shouldDescend(const ListingRequest &request, const std::string &path)
{
    if (request.exactFile) {
        return false;
    }
    for (const auto &pattern : request.patterns) {
        if (path.starts_with(pattern) || pattern.starts_with(path + "/")) {
            return true;
        }
    }
    // With a sub-path, only that folder and those below it are entered. Without one, folders are
    // entered only when no patterns exist.
    if (request.subPath) {
        return path == *request.subPath || path.starts_with(*request.subPath + "/");
    }
    return request.patterns.empty();
}

bool shouldSelect(const ListingRequest &request, const std::string &path)
{
    if (request.exactFile) {
        return path == *request.exactFile;
    }
    const auto matchesPattern = [&] {
        return std::any_of(request.patterns.begin(), request.patterns.end(),
            [&](const std::string &pattern) { return path.starts_with(pattern); });
    };
    // Without a sub-path, any file passes when there are no patterns. Otherwise a file passes when
    // it is under a pattern folder, or when it is a .json or .txt file at any level reached.
    if (!request.subPath) {
        if (request.patterns.empty() || matchesPattern()) {
            return true;
        }
        return path.ends_with(".json") || path.ends_with(".txt");
    }
    // With a sub-path, only files below it can pass. Among those, .json, .model and .bin files
    // always pass; any other file passes when it is under a pattern folder or when there are no
    // patterns.
    if (!path.starts_with(*request.subPath + "/")) {
        return false;
    }
    if (path.ends_with(".json") || path.ends_with(".model")) {
        return true;
    }
    return path.ends_with(".bin") || request.patterns.empty() || matchesPattern();
}

Result<void> listFolder(const ListingRequest &request, const std::string &folder, int depth,
    std::vector<RepoListing::File> &files)
{
    // Cancellation is checked once per folder request, before anything is fetched.
    if (request.stop.stop_requested()) {
        return cancellationError();
    }
    // The root call has depth 0, so folders up to 32 levels below the starting folder are listed.
    if (depth > maxListingDepth) {
        return HubDownloadError::invalidResponse();
    }
    // "tree/main" lists the repository root; a nested folder name is percent-encoded and appended.
    const std::string apiPath
        = folder.empty() ? "tree/main" : "tree/main/" + ModelRegistry::percentEncodePath(folder);
    auto url = ModelRegistry::apiModels(request.repoId, apiPath);
    if (!url) {
        return url.error();
    }
    auto response = HubSession::fetchWithAuth(*url, request.stop);
    if (!response) {
        return response.error();
    }
    if (HubSession::isRateLimitStatus(response->statusCode)) {
        return HubDownloadError::rateLimited(
            static_cast<int>(response->statusCode), "Rate limited while listing files");
    }
    if (HubDownloadError::isAccessDeniedStatus(response->statusCode)) {
        return HubDownloadError::accessDenied(static_cast<int>(response->statusCode), request.repoId,
            !HubSession::authorizationHeaders(*url).empty());
    }
    // An error from htmlCheck is passed on before any parsing is attempted.
    if (auto html = HubSession::htmlCheck(response->body, folder)) {
        return *html;
    }
    nlohmann::json listing;
    try {
        listing = nlohmann::json::parse(response->body);
    } catch (const nlohmann::json::parse_error &error) {
        return FileError::jsonReadCorrupt(error.what());
    }
    // One non-object element rejects the whole listing. Objects that lack a string type or path
    // are skipped one at a time below.
    if (!listing.is_array() || !std::all_of(listing.begin(), listing.end(), [](const nlohmann::json &entry) {
            return entry.is_object();
        })) {
        return HubDownloadError::invalidResponse();
    }
    for (const auto &entry : listing) {
        const auto type = entry.find("type");
        const auto pathMember = entry.find("path");
        if (type == entry.end() || pathMember == entry.end() || !type->is_string()
            || !pathMember->is_string()) {
            continue;
        }
        const std::string path = pathMember->get<std::string>();
        if (*type == "directory") {
            // Only folders strictly inside the one listed: a listing cannot send us in
            // circles or out of the repository.
            if ((!folder.empty() && !path.starts_with(folder + "/")) || !isSafeRelativePath(path)) {
                downloadLogger().warning("Skipping unexpected folder in listing: " + path);
                continue;
            }
            // Nested folders are listed as soon as they are met (depth first), so their files
            // appear before the parent's later entries.
            if (shouldDescend(request, path)) {
                if (auto nested = listFolder(request, path, depth + 1, files); !nested) {
                    return nested;
                }
            }
        } else if (*type == "file") {
            if (!shouldSelect(request, path)) {
                continue;
            }
            // The filter runs first, so the safety warning is logged only for paths that would
            // otherwise be kept.
            if (!isSafeRelativePath(path)) {
                downloadLogger().warning("Skipping unsafe path in listing: " + path);
                continue;
            }
            const auto size = entry.find("size");
            int64_t bytes = -1;
            // Unsigned sizes are clamped to INT64_MAX, signed values are kept as they are, and a
            // missing or non-integer size stays -1.
            if (size != entry.end() && size->is_number_integer()) {
                bytes = size->is_number_unsigned() ? static_cast<int64_t>(
                            std::min<uint64_t>(size->get<uint64_t>(), static_cast<uint64_t>(INT64_MAX)))
                                                   : size->get<int64_t>();
            }
            std::optional<std::string> sha256;
            // A hash is recorded only when "lfs" is an object whose "oid" is a string; otherwise
            // sha256 stays empty.
            if (const auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
                if (const auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string()) {
                    sha256 = oid->get<std::string>();
                }
            }
            files.push_back({ path, bytes, std::move(sha256) });
        }
    }
    return {};
}

} // namespace

Result<std::vector<RepoListing::File>> RepoListing::list(
    Repo repo, const std::optional<std::string> &variant, std::stop_token stop)
{
    ListingRequest request { repo.remoteRepoId(), repo.subPath(), {}, std::move(stop), std::nullopt };
    for (const auto &name : ModelNames::requiredFileNames(repo, variant)) {
        // The trailing "/" keeps "enc" from also matching "enc2". With sub-path "160ms" and name
        // "m.mlmodelc", the pattern becomes "160ms/m.mlmodelc/".
        request.patterns.push_back(request.subPath ? *request.subPath + "/" + name + "/" : name + "/");
    }
    std::vector<File> files;
    // Listing starts at the sub-path folder when there is one, and at the repository root ("")
    // otherwise.
    if (auto listed = listFolder(request, request.subPath.value_or(""), 0, files); !listed) {
        return listed.error();
    }
    return files;
}

Result<RepoListing::File> RepoListing::find(
    const std::string &repoId, const std::string &path, std::stop_token stop)
{
    // "a/b/c.bin" lists folder "a/b", while "c.bin" lists the root.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    // exactFile stops any descent and selects only the listed entry equal to path.
    ListingRequest request { repoId, std::nullopt, {}, std::move(stop), path };
    std::vector<File> files;
    if (auto listed = listFolder(request, folder, 0, files); !listed) {
        return listed.error();
    }
    if (files.empty()) {
        return HubDownloadError::modelNotFound(path);
    }
    // Returns the first selected entry.
    return files.front();
}

} // namespace korvane
