// SPDX-License-Identifier: MIT
#pragma once

#include "app/transcription/Transcriber.h"

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>

namespace pallex::test {

// A recorder and transcriber the test drives. By default a start succeeds at once and a
// stop yields the next queued text ("" when none is queued). With holdStarts or
// holdStops set, each call waits until the test completes it, oldest first.
class FakeTranscriber : public Transcriber {
public:
    Task<void> startRecording() override;
    Task<QString> stopRecording() override;
    bool isModelLoaded() const override { return modelLoaded; }
    std::optional<QString> modelUnavailableReason() const override { return modelFailure; }
    std::chrono::nanoseconds lastEngineDuration() const override { return engineDuration; }

    // Completes the oldest waiting start: success, or the error.
    void completeStart(std::exception_ptr error = nullptr);
    // Completes a waiting stop (the oldest, or the given one of those waiting) with a
    // text, or with an error.
    void completeStop(const QString &text, std::size_t which = 0);
    void failStop(std::exception_ptr error);
    int waitingStarts() const { return static_cast<int>(starts_.size()); }
    int waitingStops() const { return static_cast<int>(stops_.size()); }

    bool modelLoaded = true;
    std::optional<QString> modelFailure; // the model failed to load, and why
    std::chrono::nanoseconds engineDuration {}; // reported as the engine's time of every stop
    bool holdStarts = false;
    bool holdStops = false;
    std::exception_ptr startError; // thrown by starts that are not held
    std::exception_ptr stopError; // thrown by stops that are not held
    std::deque<QString> texts; // yielded by stops that are not held
    int startCalls = 0;
    int stopCalls = 0;
    // Called as each start or stop begins ("start" / "stop").
    std::function<void(const char *)> onCall;

private:
    struct StopResult {
        QString text;
        std::exception_ptr error;
    };
    std::deque<OneShot<std::exception_ptr>> starts_;
    std::deque<OneShot<StopResult>> stops_;
};

} // namespace pallex::test
