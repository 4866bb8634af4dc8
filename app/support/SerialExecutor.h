// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pallex {

// One worker thread that runs posted jobs one at a time, in order. Jobs still queued
// when the executor is destroyed are dropped; the running one is waited for.
class SerialExecutor {
public:
    explicit SerialExecutor(std::string name = "pallex-worker");
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor &) = delete;
    SerialExecutor &operator=(const SerialExecutor &) = delete;

    void post(std::function<void()> job);
    // True when called from this executor's worker thread.
    bool isCurrent() const;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::string name_;
    std::thread thread_;
};

} // namespace pallex
