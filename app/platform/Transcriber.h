// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/Task.h"

#include <QString>

#include <chrono>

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
    // How long the speech engine worked on the last stopped recording, every attempt
    // together; zero when it did not run.
    virtual std::chrono::nanoseconds lastEngineDuration() const { return {}; }
};

} // namespace pallex
