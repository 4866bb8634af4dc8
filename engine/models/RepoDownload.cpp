// SPDX-License-Identifier: MIT
#include "engine/models/RepoDownload.h"

#include "engine/models/DownloadLog.h"
#include "engine/models/HttpClient.h"
#include "engine/models/HubDownloadError.h"
#include "engine/models/HubSession.h"
#include "engine/models/ModelCache.h"
#include "engine/models/ModelNames.h"
#include "engine/models/ModelRegistry.h"
#include "engine/models/RepoListing.h"
#include "engine/support/FileError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Plain prefix test; an empty prefix always matches.
bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The handler is optional; when it is empty, progress reports are dropped.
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

// A new empty file beside `destination`, for a download to be renamed into place.
Result<fs::path> makeTemporaryBeside(const fs::path &destination)
{
    // Builds a hidden mkstemp pattern in the destination's folder. For "dir/model.bin" this is
    // "dir/.model.bin.XXXXXX", which mkstemp fills in and creates exclusively. Because the file
    // sits in the same folder, the later rename stays on one file system.
    std::string name = ".";
    name += destination.filename().string();
    name += ".XXXXXX";
    std::string pattern = (destination.parent_path() / name).string();
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) {
        return fileSystemError(
            std::error_code(errno, std::generic_category()), "Could not create a file beside", destination);
    }
    // Only the name is needed, because the download reopens the file by path. The descriptor is
    // closed so it does not stay open.
    close(descriptor);
    return fs::path(pattern);
}

} // namespace

Result<void> RepoDownload::download(Repo repo, const fs::path &modelsRoot,
    const std::optional<std::string> &variant, const DownloadProgressHandler &progressHandler,
    const std::stop_token &stop)
{
    const std::string folderName = repo.folderName();
    downloadLogger().info("Downloading " + folderName + " from " + ModelRegistry::serviceName() + "...");
    // The repository folder is created before listing, so a failure here costs no network request.
    const fs::path repoFolder = ModelCache::resolvedPath(modelsRoot) / folderName;
    std::error_code error;
    fs::create_directories(repoFolder, error);
    if (error) {
        return fileSystemError(error, "Could not create folder", repoFolder);
    }

    // Progress starts at 0.0 while the listing request runs.
    report(progressHandler, 0.0, DownloadPhase::listing());
    auto listed = RepoListing::list(repo, variant, stop);
    if (!listed) {
        return listed.error();
    }
    const auto &files = listed.value();
    const int count = static_cast<int>(files.size());
    downloadLogger().info("Found " + std::to_string(count) + " files to download");
    // Files of unknown size (-1) count as 0, so totalBytes covers only the sizes the listing
    // reported.
    int64_t totalBytes = 0;
    for (const auto &file : files) {
        totalBytes += std::max<int64_t>(file.size, 0);
    }

    const auto subPath = repo.subPath();
    const std::string remoteId = repo.remoteRepoId();
    const auto timeout = HubSession::idleTimeout();
    int64_t doneBytes = 0;
    for (int i = 0; i < count; ++i) {
        // Cancellation is checked between files; inside a transfer, the same token is passed to
        // download.
        if (stop.stop_requested()) {
            return cancellationError();
        }
        const auto &file = files[static_cast<size_t>(i)];
        std::string relative = file.path;
        // Listed paths are relative to the repository root, so the sub-path is stripped.
        // "160ms/x/y" lands in repoFolder/x/y.
        if (subPath && startsWith(relative, *subPath + "/")) {
            relative.erase(0, subPath->size() + 1);
        }
        const fs::path destination = repoFolder / relative;
        std::error_code existsError;
        // Any existing entry counts as already downloaded, and its listed size still adds to
        // progress. If the check itself errors, the file counts as absent.
        if (fs::exists(destination, existsError)) {
            doneBytes += std::max<int64_t>(file.size, 0);
            continue;
        }
        fs::create_directories(destination.parent_path(), error);
        if (error) {
            return fileSystemError(error, "Could not create folder", destination.parent_path());
        }
        // An empty file is created locally without any request. Files with unknown size (-1) are
        // still fetched.
        if (file.size == 0) {
            std::ofstream empty(destination, std::ios::binary);
            if (!empty) {
                return fileSystemError(
                    std::error_code(errno, std::generic_category()), "Could not create file", destination);
            }
            continue;
        }

        // The URL uses the full repository path, sub-path included, percent-encoded.
        auto url = ModelRegistry::resolveModel(remoteId, ModelRegistry::percentEncodePath(file.path));
        if (!url) {
            return url.error();
        }
        auto temporary = makeTemporaryBeside(destination);
        if (!temporary) {
            return temporary.error();
        }
        HttpClient::ProgressCallback onBytes;
        // Reset for each file, so the first report of a new file always passes.
        int64_t lastWritten = -1;
        // Without a handler or a known total, no per-block callback is set, and progress moves
        // only when each file finishes.
        if (progressHandler && totalBytes >= 1) {
            onBytes = [&, i](int64_t written, int64_t) {
                // The transfer reports on a timer as well as per block: only news is passed on.
                if (written == lastWritten) {
                    return;
                }
                lastWritten = written;
                // With totalBytes 1000, doneBytes 400 and 100 bytes written, this gives 500 * 0.5
                // / 1000 = 0.25. The min keeps a file larger than its listed size from passing
                // 0.5.
                const double fraction = std::min(
                    0.5, static_cast<double>(doneBytes + written) * 0.5 / static_cast<double>(totalBytes));
                report(progressHandler, fraction, DownloadPhase::downloading(i, count));
            };
        }
        auto response = HubSession::shared().download(
            *url, HubSession::authorizationHeaders(*url), *temporary, timeout, stop, onBytes);
        // Each failure path below removes the temporary file before returning, so no stray
        // dotfiles are left beside the destination.
        std::error_code ignored;
        if (!response) {
            fs::remove(*temporary, ignored);
            return response.error();
        }
        const long status = response->statusCode;
        if (HubSession::isRateLimitStatus(status)) {
            fs::remove(*temporary, ignored);
            return HubDownloadError::rateLimited(
                static_cast<int>(status), "Rate limited while downloading " + file.path);
        }
        if (HubDownloadError::isAccessDeniedStatus(status)) {
            fs::remove(*temporary, ignored);
            return HubDownloadError::accessDenied(
                static_cast<int>(status), file.path, !HubSession::authorizationHeaders(*url).empty());
        }
        if (status < 200 || status > 299) {
            fs::remove(*temporary, ignored);
            return HubDownloadError::downloadFailed(
                file.path, HubDownloadError::httpStatusError(static_cast<int>(status)));
        }
        // symlink_status also sees a dangling link, which the earlier exists check treats as
        // absent. remove_all clears the old entry, even a folder, before the rename.
        if (fs::exists(fs::symlink_status(destination, ignored))) {
            fs::remove_all(destination, ignored);
        }
        // rename() replaces atomically: readers see either no file or the whole file.
        fs::rename(*temporary, destination, error);
        if (error) {
            fs::remove(*temporary, ignored);
            return fileSystemError(error, "Could not move the download to", destination);
        }
        // Only counted after the rename, so the reported bytes match files that are in place.
        doneBytes += std::max<int64_t>(file.size, 0);
        // Logs every tenth file and the last; 25 files log at 10, 20 and 25.
        if ((i + 1) % 10 == 0 || i + 1 == count) {
            downloadLogger().info(
                "Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        }
        // Without sizes, progress goes by count instead: after 3 of 4 files, it is 3 * 0.5 / 4 =
        // 0.375.
        const double fraction = totalBytes >= 1
            ? static_cast<double>(doneBytes) * 0.5 / static_cast<double>(totalBytes)
            : static_cast<double>(i + 1) * 0.5 / static_cast<double>(count);
        report(progressHandler, fraction, DownloadPhase::downloading(i + 1, count));
    }

    // Checks every required name, including files kept from earlier runs. The first one missing
    // ends the download with modelNotFound.
    for (const auto &name : ModelNames::requiredFileNames(repo, variant)) {
        std::error_code ignored;
        if (!fs::exists(repoFolder / name, ignored)) {
            return HubDownloadError::modelNotFound(name);
        }
    }
    downloadLogger().info("Downloaded all required models for " + folderName);
    return {};
}

} // namespace korvane
