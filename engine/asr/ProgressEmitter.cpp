// SPDX-License-Identifier: MIT
#include "engine/asr/ProgressEmitter.h"

#include <algorithm>

namespace korvane {

// Values sent before finish are still handed out after it. The result is empty only once the
// stream has ended and its buffer is drained.
std::optional<double> ProgressStream::next()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !values_.empty() || finished_; });
    if (values_.empty())
        return std::nullopt;
    const double value = values_.front();
    values_.pop_front();
    return value;
}

// An empty result does not tell "nothing yet" from "ended"; isFinished or error does.
std::optional<double> ProgressStream::poll()
{
    std::lock_guard lock(mutex_);
    if (values_.empty())
        return std::nullopt;
    const double value = values_.front();
    values_.pop_front();
    return value;
}

bool ProgressStream::isFinished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}

std::optional<Error> ProgressStream::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

// The notify happens after the lock is released, so a woken reader does not block on it at once.
void ProgressStream::send(double value)
{
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        values_.push_back(value);
    }
    changed_.notify_all();
}

// Only the first call counts; a later error never replaces the first outcome.
void ProgressStream::finish(std::optional<Error> error)
{
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

// Repeated calls share one stream, and 0.0 is queued only when a stream is created.
std::shared_ptr<ProgressStream> ProgressEmitter::startProgress()
{
    std::lock_guard lock(mutex_);
    if (stream_)
        return stream_;
    stream_ = std::make_shared<ProgressStream>();
    isActive_ = true;
    stream_->send(0.0);
    return stream_;
}

void ProgressEmitter::report(double value)
{
    std::lock_guard lock(mutex_);
    if (stream_ && isActive_)
        stream_->send(std::clamp(value, 0.0, 1.0));
}

void ProgressEmitter::finishProgress()
{
    std::lock_guard lock(mutex_);
    if (stream_) {
        // 1.0 must be sent before finish, because send drops values once the stream has finished.
        stream_->send(1.0);
        stream_->finish();
    }
    // The reset and deactivation also run when no stream was open, so this is harmless to call
    // twice.
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failProgress(const Error &error)
{
    std::lock_guard lock(mutex_);
    // A failed stream gets no closing 1.0.
    if (stream_)
        stream_->finish(error);
    stream_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const
{
    std::lock_guard lock(mutex_);
    return isActive_;
}

} // namespace korvane
