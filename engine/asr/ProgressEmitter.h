// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace korvane {

// A stream of progress values (0 to 1) that ends normally or with an error. Values are
// buffered without bound until read. Thread-safe.
class ProgressStream {
public:
    // Waits for the next value; empty once the stream has ended and every value was read.
    std::optional<double> next();
    // The next value if one is buffered, without waiting.
    std::optional<double> poll();
    bool isFinished() const;
    // The error the stream ended with, if it failed.
    std::optional<Error> error() const;

    void send(double value);
    void finish(std::optional<Error> error = std::nullopt);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<double> values_;
    bool finished_ = false;
    std::optional<Error> error_;
};

// Opens, feeds and closes the progress stream of long transcriptions. Thread-safe.
class ProgressEmitter {
public:
    // The open stream, or a new one (active, 0.0 sent) when none is open.
    std::shared_ptr<ProgressStream> startProgress();
    // Sends a value, kept within [0, 1], when a stream is open.
    void report(double value);
    // Sends 1.0, ends the stream and forgets it.
    void finishProgress();
    // Ends the stream with the error and forgets it.
    void failProgress(const Error &error);
    bool isActive() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ProgressStream> stream_;
    bool isActive_ = false;
};

} // namespace korvane
