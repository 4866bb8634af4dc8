// SPDX-License-Identifier: MIT
#pragma once

#include "engine/models/DownloadProgress.h"
#include "engine/models/Repo.h"
#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

namespace korvane {

// The v3 model comes from its official NeMo checkpoint: the hosted converted
// repository is built for another runtime. The checkpoint is downloaded into a partial
// file in the models root that later attempts continue with range requests, verified
// against the size and SHA-256 of its listing entry, imported, and deleted.
class CheckpointDownload {
public:
    static constexpr const char *repoId = "nvidia/parakeet-tdt-0.6b-v3";
    static constexpr const char *fileName = "parakeet-tdt-0.6b-v3.nemo";

    // Errors of the download itself. Domain "CheckpointDownload", code = the case.
    struct Error {
        static constexpr const char *domain = "CheckpointDownload";
        enum Code { insufficientSpaceCode, verificationFailedCode, alreadyRunningCode };
        // "Not enough free disk space in {folder} for the speech model: {needed} are
        // needed (the download and the imported model), {available} are free."
        static korvane::Error insufficientSpace(
            const std::filesystem::path &folder, int64_t needed, int64_t available);
        // "The downloaded {file} {problem}. The partial download was deleted; try again."
        static korvane::Error verificationFailed(const std::string &problem);
        // "A download of the speech model into {folder} is already running in another
        // process."
        static korvane::Error alreadyRunning(const std::filesystem::path &folder);
    };

    // Whether the repository's models are made from the checkpoint.
    static bool servesRepo(Repo repo);

    // The partial download kept in `modelsRoot` between attempts.
    static std::filesystem::path partialFile(const std::filesystem::path &modelsRoot);
    // Beside it, the version (ETag) of the file its bytes belong to: a later attempt
    // asks for the rest of that version only (If-Range) and otherwise gets the whole
    // current file, so two versions are never spliced.
    static std::filesystem::path partialVersionFile(const std::filesystem::path &modelsRoot);

    // Fetches and verifies the checkpoint into partialFile(modelsRoot), then imports it
    // into `targetRoot` / "parakeet-tdt-0.6b-v3" (a hidden sibling renamed into place,
    // so that folder is replaced only by a complete import) and deletes the checkpoint.
    // A failed or stopped transfer keeps the partial file for the next attempt, and so
    // does a stopped import (its unfinished folder is removed); a failed verification or
    // import deletes it. Hidden folders of imports that were killed are removed first. Progress: listing at
    // 0.0, downloading by bytes up to 0.45, importing from 0.45 to 0.5.
    //
    // One process at a time downloads, verifies and imports into a models root: an
    // advisory lock on the folder is held across all three. Another process waits for
    // it (reporting DownloadPhase::waitingForOtherDownload()) and then uses the model
    // the first one made, or, when waiting is off, fails with alreadyRunning.

    static Result<void> install(const std::filesystem::path &modelsRoot,
        const std::filesystem::path &targetRoot, const DownloadProgressHandler &progressHandler = {},
        std::stop_token stop = {});

    // Whether install() waits for a download that another process is running (the
    // default) or fails at once with Error::alreadyRunning. Process-wide.
    static void setWaitsForRunningDownload(bool waits);

    // "2.5 GB", "310 MB", "12 KB": sizes in messages.
    static std::string formatBytes(int64_t bytes);
};

} // namespace korvane
