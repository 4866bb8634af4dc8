// SPDX-License-Identifier: MIT
#pragma once

#include "engine/models/DownloadProgress.h"
#include "engine/models/Repo.h"
#include "engine/support/Error.h"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace korvane {

// Downloads the files of a model repository that the service lists (RepoListing) into the
// local cache. Each file goes into a temporary file beside its place and is renamed into
// place once complete, so the folder never holds a half-written file; files already
// there are kept. Synchronous; stops early, with a cancellation error, once `stop` is
// requested.
struct RepoDownload {
    // Downloads the repository's needed files into modelsRoot / repo.folderName(),
    // reporting progress in 0.0–0.5, then checks that every required model arrived.
    static Result<void> download(Repo repo, const std::filesystem::path &modelsRoot,
        const std::optional<std::string> &variant = {}, const DownloadProgressHandler &progressHandler = {},
        const std::stop_token &stop = {});
};

} // namespace korvane
