// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/Task.h"
#include "engine/models/DownloadProgress.h"

#include <QString>

#include <filesystem>
#include <functional>

namespace pallex {

// The owner of the speech engine as the transcription service sees it. Every operation
// runs on the host's own serial executor and resumes the caller on the main loop;
// loads and transcriptions never overlap.
class SpeechEngineHost {
public:
    // Receives the engine's reports while a load downloads or prepares the models, on
    // the main loop, a few a second at most.
    using DownloadProgressHandler = std::function<void(const korvane::DownloadProgress &)>;

    virtual ~SpeechEngineHost() = default;

    // Replaces the handler of download progress (main thread). A host that reports no
    // progress ignores it.
    virtual void setDownloadProgressHandler(DownloadProgressHandler handler) { (void)handler; }

    // Whether every file of the models is in the local cache.
    virtual Task<bool> modelsExist() = 0;
    // Downloads the models when missing (always, when forced), loads them and repairs a
    // cache that fails to load once. Throws the engine's or the file system's error.
    virtual Task<void> initialize(bool forceRedownload) = 0;
    // Imports a checkpoint file the user has into the models folder (replacing what is
    // there only once the import is complete) and loads it. Throws the engine's error.
    virtual Task<void> importCheckpoint(std::filesystem::path checkpoint) = 0;
    // True once a load has succeeded. Answered at once, without waiting behind a load
    // or a transcription on the executor: a recording must not wait for either.
    virtual Task<bool> isInitialized() = 0;
    // The text of one audio file, untrimmed. Throws TranscriptionError::modelsNotLoaded
    // before a successful load, or the engine's error.
    virtual Task<QString> transcribe(std::filesystem::path file) = 0;
    // Drops the loaded models and gives their memory back, after whatever runs or waits
    // on the executor; isInitialized() is false afterwards and initialize() loads them
    // again. A host that cannot release them keeps them.
    virtual Task<void> releaseModels() { co_return; }
};

} // namespace pallex
