// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/SerialExecutor.h"
#include "app/transcription/SpeechEngineHost.h"
#include "engine/asr/AsrManager.h"
#include "engine/models/AsrModels.h"
#include "engine/support/Error.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace pallex {

// An error of the speech engine, thrown out of the engine host; what() is the
// engine's description.
class EngineError : public std::runtime_error {
public:
    explicit EngineError(korvane::Error error)
        : std::runtime_error(error.description)
        , error_(std::move(error))
    {
    }
    const korvane::Error &error() const { return error_; }

private:
    korvane::Error error_;
};

// The application's one owner of the speech engine (version 3 models): loads them from
// the engine's cache, downloading them when missing and repairing a cache that fails
// to load, and transcribes recordings one at a time on its own worker thread.
//
// Destroying the host stops a download or import under way (a download keeps its partial
// file for the next start, an import removes its unfinished folder) and waits for the
// worker thread.
class ParakeetActor : public SpeechEngineHost {
public:
    ParakeetActor();
    ~ParakeetActor() override;

    void setDownloadProgressHandler(DownloadProgressHandler handler) override;

    Task<bool> modelsExist() override;
    Task<void> initialize(bool forceRedownload) override;
    Task<void> importCheckpoint(std::filesystem::path checkpoint) override;
    // Answers at once, also while a load or a transcription runs.
    Task<bool> isInitialized() override;
    Task<QString> transcribe(std::filesystem::path file) override;
    Task<void> releaseModels() override;

    // Removes the version 3 model folder, then the folder where compiled forms of the
    // models would be kept ({caches}/com.northquill.pallex/Korvane; the runtime keeps
    // none today). Missing folders are skipped; the first failed removal throws
    // std::filesystem::filesystem_error and the later folder is left alone.
    static void clearModelCaches();
    // Removes only the second of those folders.
    static void clearRuntimeCache();
    // The folders clearModelCaches() removes, in order. The second holds the int8 form
    // of the encoder the runtime keeps after the first load (the engine host points the
    // engine there when it is created).
    static std::filesystem::path modelFolder();
    static std::optional<std::filesystem::path> runtimeCacheFolder();

private:
    void initializeNow(bool forceRedownload);
    void importNow(const std::filesystem::path &checkpoint);
    void loadNow();
    QString transcribeNow(const std::filesystem::path &file);
    // The engine's progress handler: passes reports on to the main loop, dropping those
    // that come sooner than minimumReportInterval after the last one of the same phase.
    korvane::DownloadProgressHandler engineProgressHandler();
    void forwardProgress(const korvane::DownloadProgress &report);

    static constexpr std::chrono::milliseconds minimumReportInterval { 250 };

    // Main thread: the progress handler, and the receiver of queued reports (declared
    // before the executor, so that it outlives the worker thread).
    DownloadProgressHandler progressHandler_;
    QObject mainThreadContext_;
    std::stop_source stop_;
    std::mutex reportMutex_;
    std::optional<korvane::DownloadPhase::Kind> lastReportedKind_;
    std::chrono::steady_clock::time_point lastReportedAt_;
    SerialExecutor executor_;
    // Touched only on the executor's thread.
    std::optional<korvane::AsrModels> asrModels_;
    std::unique_ptr<korvane::AsrManager> asrManager_;
    // Written on the executor's thread, read on the main thread without waiting for a
    // transcription under way.
    std::atomic<bool> isInitialized_ { false };
};

} // namespace pallex
