// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace korvane {

// What a download or load is doing. Fetching (listing, downloading, importing) covers
// the fractions 0.0 to 0.5, compiling (loading the models) 0.5 to 1.0.
struct DownloadPhase {
    enum class Kind { listing, downloading, importing, compiling };

    Kind kind = Kind::listing;
    int completedFiles = 0; // downloading only
    int totalFiles = 0; // downloading only
    std::string modelName; // compiling only
    int64_t bytesReceived = 0; // downloading: bytes of the current transfer on disk
    int64_t bytesTotal = 0; // downloading: bytes expected in all, 0 when unknown
    // listing: another process is downloading into the same folder, and this one waits.
    bool isWaitingForOtherDownload = false;

    static DownloadPhase listing() { return {}; }
    static DownloadPhase waitingForOtherDownload() { return { Kind::listing, 0, 0, {}, 0, 0, true }; }
    static DownloadPhase downloading(int completedFiles, int totalFiles)
    {
        return { Kind::downloading, completedFiles, totalFiles, {}, 0, 0 };
    }
    // A single large file: its bytes on disk and its full size.
    static DownloadPhase downloadingBytes(int64_t received, int64_t total)
    {
        return { Kind::downloading, 0, 1, {}, received, total };
    }
    static DownloadPhase importing() { return { Kind::importing, 0, 0, {}, 0, 0 }; }
    static DownloadPhase compiling(std::string modelName)
    {
        return { Kind::compiling, 0, 0, std::move(modelName), 0, 0 };
    }

    // The share of this phase's own work that is done, 0.0 to 1.0: bytes of a download
    // when its size is known, else files; 0 for the other phases.
    double fraction() const
    {
        if (kind != Kind::downloading) {
            return 0.0;
        }
        if (bytesTotal > 0) {
            return static_cast<double>(bytesReceived) / static_cast<double>(bytesTotal);
        }
        return totalFiles > 0 ? static_cast<double>(completedFiles) / static_cast<double>(totalFiles) : 0.0;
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

} // namespace korvane
