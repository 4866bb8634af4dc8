// SPDX-License-Identifier: MIT
#include "fakes/FakeTranscriber.h"

namespace pallex::test {

Task<void> FakeTranscriber::startRecording()
{
    // Counting and onCall happen before any wait, so a test sees a held start as soon as it
    // begins.
    ++startCalls;
    if (onCall)
        onCall("start");
    // For a held start the value passed to completeStart() replaces this, so startError applies
    // only to starts that are not held.
    std::exception_ptr error = startError;
    if (holdStarts) {
        OneShot<std::exception_ptr> gate;
        starts_.push_back(gate);
        error = co_await gate;
    }
    if (error)
        std::rethrow_exception(error);
}

Task<QString> FakeTranscriber::stopRecording()
{
    ++stopCalls;
    if (onCall)
        onCall("stop");
    // A default result is empty text with no error, which is why a stop that is not held returns
    // "" when no text is queued.
    StopResult result;
    // Holding wins over stopError, and stopError wins over the queue without consuming a queued
    // text.
    if (holdStops) {
        OneShot<StopResult> gate;
        stops_.push_back(gate);
        result = co_await gate;
    } else if (stopError) {
        result.error = stopError;
    } else if (!texts.empty()) {
        result.text = texts.front();
        texts.pop_front();
    }
    if (result.error)
        std::rethrow_exception(result.error);
    co_return result.text;
}

void FakeTranscriber::completeStart(std::exception_ptr error)
{
    // The gate is removed before it resumes, so code run on resumption already sees
    // waitingStarts() reduced.
    auto gate = starts_.front();
    starts_.pop_front();
    gate.resume(error);
}

void FakeTranscriber::completeStop(const QString &text, std::size_t which)
{
    // at() throws std::out_of_range when which is past the waiting stops; the entry is erased
    // before the resume.
    auto gate = stops_.at(which);
    stops_.erase(stops_.begin() + static_cast<std::ptrdiff_t>(which));
    gate.resume({ text, nullptr });
}

void FakeTranscriber::failStop(std::exception_ptr error)
{
    auto gate = stops_.front();
    stops_.pop_front();
    // Resumes the oldest stop with empty text and the error, which stopRecording() then rethrows.
    gate.resume({ {}, error });
}

} // namespace pallex::test
