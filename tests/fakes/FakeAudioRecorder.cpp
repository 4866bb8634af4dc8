// SPDX-License-Identifier: MIT
#include "fakes/FakeAudioRecorder.h"

#include "app/support/MainThread.h"

#include <fstream>

namespace pallex::test {

FakeAudioRecorder::FakeAudioRecorder(std::filesystem::path file, FakeRecorderScript script)
    : file_(std::move(file))
    , script_(std::move(script))
{
}

bool FakeAudioRecorder::prepareToRecord()
{
    // Writes 1000 bytes to the file, truncating any earlier contents, before the script is
    // consulted, so the file exists even when preparation is scripted to fail.
    std::ofstream(file_, std::ios::binary) << std::string(1000, 'x');
    return script_.prepares;
}

bool FakeAudioRecorder::record()
{
    // Returns the script's answer, but isRecording() turns true only when keepsRecording is also
    // set, so a script can report a started recording that is not running.
    recording_ = script_.records && script_.keepsRecording;
    return script_.records;
}

void FakeAudioRecorder::stop()
{
    ++stopCalls;
    recording_ = false;
    // The posted callback holds its own copy of the shared flag, which the destructor clears, so
    // it touches `this` only if the recorder still exists when the main loop runs it.
    auto alive = alive_;
    switch (script_.finish) {
    case FakeRecorderScript::Finish::success:
        // The finish arrives through the main loop, so stop() returns before the delegate hears of
        // it.
        postToMainThread([alive, this] {
            if (*alive && delegate())
                delegate()->audioRecorderDidFinishRecording(this, true);
        });
        break;
    case FakeRecorderScript::Finish::encodeError:
        postToMainThread([alive, this] {
            if (*alive && delegate())
                delegate()->audioRecorderEncodeErrorDidOccur(this, QStringLiteral("disk full"));
        });
        break;
    // No callback is ever posted; a test can still deliver one with finishNow().
    case FakeRecorderScript::Finish::never:
        break;
    }
}

// Calls the delegate at once on the caller's thread, without the main-loop hop or the alive check.
void FakeAudioRecorder::finishNow(bool successfully)
{
    if (delegate())
        delegate()->audioRecorderDidFinishRecording(this, successfully);
}

AudioRecorderFactory FakeAudioRecorderFactory::function()
{
    return [this](const std::filesystem::path &file, const AudioRecorder::Settings &) {
        ++calls;
        files.push_back(file);
        // Scripts are used oldest first; once the queue is empty, every further recorder gets
        // defaultScript.
        FakeRecorderScript script = defaultScript;
        if (!scripts.empty()) {
            script = scripts.front();
            scripts.pop_front();
        }
        // The throw comes after calls and files were updated, so a failed creation is still
        // counted, and last keeps pointing at the previous recorder.
        if (script.creationError)
            throw AudioRecorder::CreationError(*script.creationError);
        auto recorder = std::make_unique<FakeAudioRecorder>(file, script);
        // The caller owns the recorder through the returned pointer; last is only an observer.
        last = recorder.get();
        return std::unique_ptr<AudioRecorder>(std::move(recorder));
    };
}

} // namespace pallex::test
