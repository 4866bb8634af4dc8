// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioRecorder.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace pallex::test {

// How one fake recorder behaves.
struct FakeRecorderScript {
    enum class Finish { success, never, encodeError };
    std::optional<std::string> creationError; // the factory throws this instead
    bool prepares = true;
    bool records = true;
    bool keepsRecording = true; // isRecording() after record()
    Finish finish = Finish::success;
};

// A recorder that writes a small file on prepareToRecord() and reports its end as
// scripted, through the main loop.
class FakeAudioRecorder : public AudioRecorder {
public:
    FakeAudioRecorder(std::filesystem::path file, FakeRecorderScript script);
    ~FakeAudioRecorder() override { *alive_ = false; }

    bool prepareToRecord() override;
    bool record() override;
    bool isRecording() const override { return recording_; }
    void stop() override;

    // Delivers a finish now (a late callback).
    void finishNow(bool successfully);

    int stopCalls = 0;

private:
    std::filesystem::path file_;
    FakeRecorderScript script_;
    bool recording_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes fake recorders from a queue of scripts (the default script once it is empty).
class FakeAudioRecorderFactory {
public:
    AudioRecorderFactory function();

    std::deque<FakeRecorderScript> scripts;
    FakeRecorderScript defaultScript;
    int calls = 0;
    FakeAudioRecorder *last = nullptr; // the last recorder made (it may be gone)
    std::vector<std::filesystem::path> files;
};

} // namespace pallex::test
