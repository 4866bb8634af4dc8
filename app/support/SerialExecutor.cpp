// SPDX-License-Identifier: MIT
#include "app/support/SerialExecutor.h"

#include <pthread.h>

namespace pallex {

SerialExecutor::SerialExecutor(std::string name)
    : name_(std::move(name))
{
    // The thread starts only after every member is built, because thread_ is declared last and
    // run() reads the queue at once.
    thread_ = std::thread([this] { run(); });
}

SerialExecutor::~SerialExecutor()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Queued jobs are dropped under the lock, so the worker sees stopping_ and returns instead
        // of starting them.
        jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void SerialExecutor::post(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

bool SerialExecutor::isCurrent() const
{
    return std::this_thread::get_id() == thread_.get_id();
}

void SerialExecutor::run()
{
    // Linux thread names hold at most 15 characters plus the terminator, hence the cut.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs outside the lock, so other threads and the job itself can post meanwhile.
        job();
    }
}

} // namespace pallex
