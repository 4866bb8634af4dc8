// SPDX-License-Identifier: MIT
#include "engine/models/CheckpointDownload.h"

#include "engine/import/ModelFolderWriter.h"
#include "engine/import/ModelImporter.h"
#include "engine/models/DownloadLog.h"
#include "engine/models/HubDownloadError.h"
#include "engine/models/HubSession.h"
#include "engine/models/ModelNames.h"
#include "engine/models/ModelRegistry.h"
#include "engine/models/RepoListing.h"
#include "engine/models/Sha256.h"
#include "engine/support/Error.h"
#include "engine/support/FileError.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> waitsForRunningDownload { true };

// How often a waiting process tries the lock again.
constexpr double lockRetrySeconds = 0.2;

constexpr double downloadShare = 0.45;
constexpr double fetchShare = 0.5;

void report(const DownloadProgressHandler &handler, double fraction, DownloadPhase phase)
{
    if (handler) {
        handler(DownloadProgress { fraction, std::move(phase) });
    }
}

int64_t fileSize(const fs::path &file)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<int64_t>(size);
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void removeFile(const fs::path &file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

// The partial download and the record of the version it holds.
void removePartial(const fs::path &partial)
{
    removeFile(partial);
    removeFile(CheckpointDownload::partialVersionFile(partial.parent_path()));
}

// The version (ETag) of the file for a listing entry: the service answers a large file
// with its SHA-256 in quotes.
std::optional<std::string> listedETag(const RepoListing::File &entry)
{
    if (!entry.sha256) {
        return std::nullopt;
    }
    // Appended rather than "literal" + temporary, which GCC 12 warns about falsely (-Wrestrict).
    std::string etag = "\"";
    etag += lowerCase(*entry.sha256);
    etag += '"';
    return etag;
}

std::optional<std::string> readVersion(const fs::path &file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty() || line.find_first_of("\r\n") != std::string::npos) {
        return std::nullopt;
    }
    return line;
}

void writeVersion(const fs::path &file, const std::optional<std::string> &etag)
{
    if (!etag) {
        removeFile(file);
        return;
    }
    std::ofstream(file, std::ios::trunc) << *etag << "\n";
}

// The start of the bytes at `offset` of `file`, for telling an error page from data.
std::string readHead(const fs::path &file, int64_t offset)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(offset);
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    return head;
}

// The advisory lock of one models root, held by the process that downloads, verifies
// and imports into it. It is taken on the folder itself, so nothing is left behind, and
// the system drops it when the process ends however it ends.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    ~FolderLock()
    {
        if (fd_ >= 0) {
            ::close(fd_); // releases the lock
        }
    }

    // Takes the lock; `waited` tells whether another process held it first.
    Result<void> acquire(const fs::path &folder, const DownloadProgressHandler &handler,
        const std::stop_token &stop, bool &waited)
    {
        waited = false;
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            return FileError::fromSystem(
                std::error_code(errno, std::generic_category()), "Could not open folder", folder, true);
        }
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EWOULDBLOCK) {
                // A file system without locks: go on as before there were any.
                downloadLogger().warning("Could not lock " + folder.string() + ": " + std::strerror(errno));
                return {};
            }
            if (!waitsForRunningDownload) {
                return CheckpointDownload::Error::alreadyRunning(folder);
            }
            if (!waited) {
                waited = true;
                downloadLogger().info("A download into " + folder.string()
                    + " is already running in another process; waiting for it");
                report(handler, 0.0, DownloadPhase::waitingForOtherDownload());
            }
            if (!HubSession::interruptibleSleep(lockRetrySeconds, stop)) {
                return cancellationError();
            }
        }
        return {};
    }

private:
    int fd_ = -1;
};

bool hasRequiredFiles(const fs::path &folder)
{
    const auto required = ModelNames::requiredFileNames(Repo::parakeet, std::nullopt);
    return std::all_of(required.begin(), required.end(), [&](const std::string &name) {
        std::error_code ignored;
        return fs::exists(folder / name, ignored);
    });
}

// Room for what is still to come of the download and for the imported folder, which is
// about as large as the checkpoint.
Result<void> checkFreeSpace(const fs::path &modelsRoot, int64_t size, int64_t present)
{
    if (size <= 0) {
        return {};
    }
    std::error_code error;
    const auto space = fs::space(modelsRoot, error);
    if (error) {
        downloadLogger().warning(
            "Could not read the free disk space of " + modelsRoot.string() + ": " + error.message());
        return {};
    }
    const int64_t needed = (size - std::min(present, size)) + size;
    const auto available = static_cast<int64_t>(std::min<uintmax_t>(space.available, INT64_MAX));
    if (available < needed) {
        return CheckpointDownload::Error::insufficientSpace(modelsRoot, needed, available);
    }
    return {};
}

// Downloads the rest of the checkpoint into `partial`. The partial file stays on every
// failure of the transfer, so that the next attempt continues it.
Result<void> transfer(const RepoListing::File &entry, const fs::path &partial,
    const DownloadProgressHandler &handler, std::stop_token stop)
{
    auto url = ModelRegistry::resolveModel(
        CheckpointDownload::repoId, ModelRegistry::percentEncodePath(CheckpointDownload::fileName));
    if (!url) {
        return url.error();
    }
    const int64_t present = fileSize(partial);
    // The bytes already there belong to one version of the file: the rest is asked for
    // only of that version (If-Range), else the whole current file comes. A partial
    // file without a record of its version is continued against the listed one.
    const fs::path versionFile = CheckpointDownload::partialVersionFile(partial.parent_path());
    const auto listed = listedETag(entry);
    std::optional<std::string> held = present > 0 ? readVersion(versionFile) : std::nullopt;
    if (!held) {
        held = listed;
        writeVersion(versionFile, held);
    }
    auto headers = HubSession::authorizationHeaders(*url);
    if (held) {
        headers.push_back("If-Range: " + *held);
    }
    if (present > 0) {
        downloadLogger().info("Resuming " + std::string(CheckpointDownload::fileName) + " at byte "
            + std::to_string(present) + " of " + std::to_string(entry.size));
    }
    int64_t lastReported = -1;
    HttpClient::ProgressCallback onBytes;
    if (handler) {
        onBytes = [&](int64_t written, int64_t expected) {
            // A whole file (the server ignored the range) starts over at 0; a range
            // continues after the bytes already there. Whole-file answers announce the
            // full size, ranges the rest.
            const int64_t base = expected >= 0 && expected + present == entry.size ? present : 0;
            const int64_t received = base + written;
            if (received == lastReported) {
                return;
            }
            lastReported = received;
            const double fraction = entry.size > 0 ? downloadShare
                    * std::min(1.0, static_cast<double>(received) / static_cast<double>(entry.size))
                                                   : 0.0;
            report(handler, fraction,
                DownloadPhase::downloadingBytes(received, std::max<int64_t>(entry.size, 0)));
        };
    }
    auto response = HubSession::shared().continueDownload(
        *url, headers, partial, HubSession::idleTimeout(), stop, onBytes);
    if (response && response->statusCode == 200 && held != listed) {
        // The whole current file replaced the old version's bytes.
        writeVersion(versionFile, listed);
    }
    if (!response) {
        if (response.error().domain == cancellationError().domain) {
            return response.error();
        }
        return HubDownloadError::downloadFailed(CheckpointDownload::fileName, response.error());
    }
    const long status = response->statusCode;
    if (HubSession::isRateLimitStatus(status)) {
        return HubDownloadError::rateLimited(static_cast<int>(status),
            "Rate limited while downloading " + std::string(CheckpointDownload::fileName));
    }
    if (HubDownloadError::isAccessDeniedStatus(status)) {
        return HubDownloadError::accessDenied(static_cast<int>(status), CheckpointDownload::fileName,
            !HubSession::authorizationHeaders(*url).empty());
    }
    if (status == 416) {
        // The range lies beyond the file: what we hold is not a beginning of it.
        removePartial(partial);
    }
    if (status != 200 && status != 206) {
        if (auto html = HubSession::htmlCheck(response->body, CheckpointDownload::fileName)) {
            return *html;
        }
        return HubDownloadError::downloadFailed(
            CheckpointDownload::fileName, HubDownloadError::httpStatusError(static_cast<int>(status)));
    }
    // An error page sent as a success is caught here rather than by the checks below,
    // so that the message says what came.
    if (auto html
        = HubSession::htmlCheck(readHead(partial, response->writtenFrom), CheckpointDownload::fileName)) {
        removePartial(partial);
        return *html;
    }
    return {};
}

Result<void> verify(const RepoListing::File &entry, const fs::path &partial, std::stop_token stop)
{
    const int64_t size = fileSize(partial);
    if (entry.size >= 0 && size != entry.size) {
        removePartial(partial);
        return CheckpointDownload::Error::verificationFailed(
            "has " + std::to_string(size) + " bytes, the service lists " + std::to_string(entry.size));
    }
    if (!entry.sha256) {
        downloadLogger().warning("The listing gives no SHA-256 for "
            + std::string(CheckpointDownload::fileName) + "; only its size was checked");
        return {};
    }
    auto digest = Sha256::ofFile(partial, stop);
    if (!digest) {
        return digest.error();
    }
    if (*digest != lowerCase(*entry.sha256)) {
        removePartial(partial);
        return CheckpointDownload::Error::verificationFailed(
            "has the SHA-256 " + *digest + ", the service lists " + *entry.sha256);
    }
    return {};
}

} // namespace

korvane::Error CheckpointDownload::Error::insufficientSpace(
    const fs::path &folder, int64_t needed, int64_t available)
{
    return { domain, insufficientSpaceCode,
        "Not enough free disk space in " + folder.string() + " for the speech model: " + formatBytes(needed)
            + " are needed (the download and the imported model), " + formatBytes(available) + " are free." };
}

korvane::Error CheckpointDownload::Error::verificationFailed(const std::string &problem)
{
    return { domain, verificationFailedCode,
        std::string("The downloaded ") + fileName + " " + problem
            + ". The partial download was deleted; try again." };
}

korvane::Error CheckpointDownload::Error::alreadyRunning(const fs::path &folder)
{
    return { domain, alreadyRunningCode,
        "A download of the speech model into " + folder.string()
            + " is already running in another process." };
}

void CheckpointDownload::setWaitsForRunningDownload(bool waits)
{
    waitsForRunningDownload = waits;
}

bool CheckpointDownload::servesRepo(Repo repo)
{
    return repo == Repo::parakeet;
}

fs::path CheckpointDownload::partialFile(const fs::path &modelsRoot)
{
    return modelsRoot / (std::string(".") + fileName + ".partial");
}

fs::path CheckpointDownload::partialVersionFile(const fs::path &modelsRoot)
{
    return modelsRoot / (std::string(".") + fileName + ".partial.etag");
}

std::string CheckpointDownload::formatBytes(int64_t bytes)
{
    static const char *units[] = { "bytes", "KB", "MB", "GB", "TB" };
    double value = static_cast<double>(std::max<int64_t>(bytes, 0));
    int unit = 0;
    while (value >= 1000.0 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    }
    return text;
}

Result<void> CheckpointDownload::install(const fs::path &modelsRoot, const fs::path &targetRoot,
    const DownloadProgressHandler &progressHandler, std::stop_token stop)
{
    std::error_code error;
    fs::create_directories(modelsRoot, error);
    if (error) {
        return FileError::fromSystem(error, "Could not create folder", modelsRoot, true);
    }
    FolderLock lock;
    bool waited = false;
    if (auto locked = lock.acquire(modelsRoot, progressHandler, stop, waited); !locked) {
        return locked.error();
    }
    if (waited && hasRequiredFiles(targetRoot / ModelImporter::modelFolderName)) {
        downloadLogger().info(
            "The other process has made " + (targetRoot / ModelImporter::modelFolderName).string());
        return {};
    }
    // An import that was killed leaves its hidden folder behind: it goes first, also
    // before the free space is counted.
    ModelFolderWriter::removeStaleLeftovers(modelsRoot / ModelImporter::modelFolderName);
    if (targetRoot != modelsRoot) {
        ModelFolderWriter::removeStaleLeftovers(targetRoot / ModelImporter::modelFolderName);
    }
    downloadLogger().info(std::string("Downloading ") + fileName + " from " + repoId + "...");
    report(progressHandler, 0.0, DownloadPhase::listing());
    auto entry = RepoListing::find(repoId, fileName, stop);
    if (!entry) {
        return entry.error();
    }
    const fs::path partial = partialFile(modelsRoot);
    int64_t present = fileSize(partial);
    if (entry->size >= 0 && present > entry->size) {
        // Longer than the file can be: not a beginning of it.
        removePartial(partial);
        present = 0;
    }
    if (auto room = checkFreeSpace(modelsRoot, entry->size, present); !room) {
        return room.error();
    }
    if (stop.stop_requested()) {
        return cancellationError();
    }
    if (entry->size < 0 || present < entry->size) {
        if (auto fetched = transfer(*entry, partial, progressHandler, stop); !fetched) {
            return fetched.error();
        }
    }
    if (auto verified = verify(*entry, partial, stop); !verified) {
        return verified.error();
    }
    if (stop.stop_requested()) {
        return cancellationError();
    }

    report(progressHandler, downloadShare, DownloadPhase::importing());
    downloadLogger().info(std::string("Importing ") + fileName + " into "
        + (targetRoot / ModelImporter::modelFolderName).string());
    auto imported = ModelImporter::importCheckpoint(partial, targetRoot, ElementType::float32, stop);
    if (!imported && imported.error().domain == cancellationError().domain) {
        // Stopped (the application quits): the verified checkpoint stays for the next
        // start, the unfinished folder is gone.
        return imported.error();
    }
    // Imported or not, this checkpoint is done with: one that does not import would not
    // import on the next attempt either.
    removePartial(partial);
    if (!imported) {
        return imported.error();
    }
    report(progressHandler, fetchShare, DownloadPhase::importing());
    return {};
}

} // namespace korvane
