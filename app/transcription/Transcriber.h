// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/Task.h"

#include <QString>

#include <chrono>
#include <filesystem>
#include <optional>

namespace pallex {

// Records the microphone and turns the recording into text: what the dictation
// controller needs of the transcription service.
class Transcriber {
public:
    virtual ~Transcriber() = default;

    // Completes once the recorder is verified running; fails (throws, usually a
    // TranscriptionError) when it cannot start.
    virtual Task<void> startRecording() = 0;
    // Stops the recorder and transcribes the recording. Yields the text, or "" when
    // nothing useful was recognised.
    virtual Task<QString> stopRecording() = 0;
    // Whether the speech models are loaded.
    virtual bool isModelLoaded() const = 0;
    // Why a recording cannot be transcribed, when the models failed to load and no new
    // load is under way; nothing while they are loaded or on their way (a recording
    // made meanwhile is transcribed once they are loaded).
    virtual std::optional<QString> modelUnavailableReason() const { return std::nullopt; }
    // How long the speech engine worked on the last stopped recording, every attempt
    // together; zero when it did not run.
    virtual std::chrono::nanoseconds lastEngineDuration() const { return {}; }
    // The newest recording whose transcription failed and that is kept for the user.
    virtual std::optional<std::filesystem::path> newestFailedRecording() const { return std::nullopt; }
    // Transcribes the newest failed recording again; its text, or "" when it failed
    // again (the recording stays) or there is none. Removed once transcribed.
    virtual Task<QString> retryFailedRecording() { co_return QString(); }
};

} // namespace pallex
